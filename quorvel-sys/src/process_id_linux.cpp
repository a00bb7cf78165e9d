#include "quorvel/sys/process_id.h"

#include <unistd.h>

namespace quorvel::sys {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_user_id() {
  return static_cast<std::uint32_t>(::getuid());
}

bool runs_as_root() {
  return ::geteuid() == 0;
}

} // namespace quorvel::sys

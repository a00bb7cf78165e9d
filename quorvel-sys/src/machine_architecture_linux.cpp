#include "quorvel/sys/machine_architecture.h"

#include <sys/utsname.h>

namespace quorvel::sys {

std::string machine_architecture() {
  utsname facts{};
  if (::uname(&facts) != 0 || facts.machine[0] == '\0') {
    return "unknown";
  }
  return facts.machine;
}

} // namespace quorvel::sys

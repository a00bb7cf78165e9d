#include "quorvel/sys/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace quorvel::sys {

std::string computer_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) {
    return {};
  }
  // A name that fills the buffer need not end in a NUL.
  return std::string(name.data(), ::strnlen(name.data(), name.size()));
}

} // namespace quorvel::sys

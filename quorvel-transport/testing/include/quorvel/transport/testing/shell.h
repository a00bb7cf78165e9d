#pragma once
// Runs a shell command for the test topologies' set-up, its output discarded.

#include <cstdlib>
#include <string>

namespace quorvel::transport::testing {

// True when `command` exits with 0.
inline bool shell(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

} // namespace quorvel::transport::testing

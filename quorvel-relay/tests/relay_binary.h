#pragma once
// Where the build put the relay program the tests start.

#include <string>

namespace quorvel::relay {

inline std::string relay_binary() {
  return std::string(QUORVEL_BINARY_DIR) + "/quorvel-relay/quorvel_relay";
}

} // namespace quorvel::relay

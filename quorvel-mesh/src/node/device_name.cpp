/*
 * Picks the device's name: the environment variable unless it is unset or blank, returned
 * untrimmed, otherwise the computer's name.
 */
#include "quorvel/mesh/node/device_name.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/sys/computer_name.h"

#include <cstdlib>

namespace quorvel::mesh {

std::string device_name() {
  if (const char* chosen = std::getenv(std::string(DEVICE_NAME_VARIABLE).c_str());
      chosen != nullptr && !proto::trim_white_space(chosen).empty()) {
    return chosen;
  }
  return sys::computer_name();
}

} // namespace quorvel::mesh

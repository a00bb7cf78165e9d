/*
 * Builds the description of this device that is sent when it joins or opens the control watch.
 */
#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/node/device_name.h"

#include <string>

namespace quorvel::desktop {

proto::DeviceInfo device_name_and_version() {
  return {mesh::device_name(), std::string(APP_OS), std::string(APP_ARCH),
          std::string(APP_VERSION)};
}

} // namespace quorvel::desktop

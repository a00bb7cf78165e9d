/*
 * Remembers one recovery key per device: noting a device again replaces its key, and removing one
 * that was never noted does nothing.
 */
#include "quorvel/control/networks/store/recovering_devices.h"

namespace quorvel::control {

void RecoveringDevices::note(const crypto::EndpointId& device,
                             const crypto::EndpointId& recovery_key) {
  keys_.insert_or_assign(device, recovery_key);
}

std::optional<crypto::EndpointId>
RecoveringDevices::lookup(const crypto::EndpointId& device) const {
  auto found = keys_.find(device);
  if (found == keys_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void RecoveringDevices::remove(const crypto::EndpointId& device) {
  keys_.erase(device);
}

} // namespace quorvel::control

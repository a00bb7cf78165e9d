/*
 * Works out a device's port reach for a watch from the network's port rules and device list,
 * leaving early with an empty result when the device is not active or there are no rules.
 */
#include "quorvel/control/networks/peer_ports.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/store_error.h"

namespace quorvel::control {

base::Result<PeerPorts> peer_ports_for_watch(Store& store, std::mutex& store_lock,
                                             const proto::Device& device, std::string_view network,
                                             std::uint64_t now_ms) {
  if (device.status != proto::DeviceStatus::Active) {
    return PeerPorts{};
  }
  // Held until the return, so both reads happen under one lock. An inactive device returns before
  // taking it.
  const std::lock_guard lock(store_lock);
  base::Result<std::vector<proto::PortRule>> rules = list_port_rules(store, network);
  if (!rules) {
    return to_internal_control_error(rules.error()).to_error();
  }
  // Without rules there is no reach, so the device list is not read.
  if (rules->empty()) {
    return PeerPorts{};
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return to_internal_control_error(devices.error()).to_error();
  }
  return device_port_reach(device, *devices, *rules);
}

} // namespace quorvel::control

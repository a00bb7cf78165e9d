#pragma once
// The other devices that a device watching its network reaches, or is reached from, through the
// network's rules for ports, with the ports those rules open between the two.

#include "quorvel/control/store/store.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/port_ranges.h"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::control {

using PeerPorts = std::vector<std::pair<proto::PortRanges, proto::EndpointId>>;

// For a person's device, the machines it reaches; for a machine, the active people's devices
// that reach it; each with the ports open between them, peers without one left out. A device
// that is not active gets none without the store being touched; otherwise `store_lock` (the
// lock the running server keeps its store behind) is held until the list is made, and
// `now_ms` decides which devices have expired. Every store failure is logged and refused
// `Internal` "control plane storage error", the error's `proto::ControlError` reason.
base::Result<PeerPorts> peer_ports_for_watch(Store& store, std::mutex& store_lock,
                                             const proto::Device& device, std::string_view network,
                                             std::uint64_t now_ms);

} // namespace quorvel::control

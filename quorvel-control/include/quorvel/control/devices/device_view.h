#pragma once
// What one device sees of its network, and which relays a network's devices use.
//
// The view of a device that is not active (waiting for approval, or expired) is the device
// alone. A person's device sees every device of its network, with the permissions that the
// access rules give it on each machine. A machine sees the machines that the signed rules open
// ports to or from it, and the active people's devices that some rule lets reach it, these in
// a reduced form: the id and the permissions they have on it, nothing that names them.
//
// Relays: a network without relays of its own uses the control plane's; one with its own uses
// those, and falls back to the control plane's only when its fallback flag is set.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {

// The devices that `viewer` (as a device check gives it) sees, in the store's order: machines
// first, then by name. A store failure is Internal "control plane storage error".
// Online devices and reported addresses come from `live`.
boost::asio::awaitable<base::Result<std::vector<proto::Device>>>
build_device_view(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
                  DeviceRow viewer);

struct DeviceRelays {
  std::vector<std::string> relays;
  // Where the devices go when those fail; empty when the network allows no fallback.
  std::vector<std::string> fallback;

  friend bool operator==(const DeviceRelays&, const DeviceRelays&) = default;
};

// The relays of `network`'s devices. A store failure is Internal "control plane storage error".
boost::asio::awaitable<base::Result<DeviceRelays>> relays_for_device(ServedStore store,
                                                                     std::string network);

// The control plane's own relays; when they cannot be read, READING_RELAYS_FAILED is logged and
// the list is empty.
boost::asio::awaitable<std::vector<std::string>> control_relay_urls(ServedStore store);

// The join ticket that carries `key` for `network`: the control plane's endpoint id and where
// to reach it, and the relays. A network with relays of its own is reached through them (and,
// with its fallback flag, through the control plane's relays and direct addresses too); else
// through the control plane's relays, or without any through at most MAX_TICKET_DIRECT_ADDRS of
// its direct addresses. Before the node is bound (`identity` unset) the id is all zero and no
// address is given. A store failure is Internal "control plane storage error".
boost::asio::awaitable<base::Result<proto::JoinTicket>>
relays_for_network(ServedStore store, const SetOnce<ControlIdentity>& identity, std::string network,
                   std::string key);

} // namespace quorvel::control

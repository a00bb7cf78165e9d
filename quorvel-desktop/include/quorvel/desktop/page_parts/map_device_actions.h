#pragma once
// The action row of a device selected on the connection map: what this computer may open on it,
// its private address to copy, and for an admin's device its logs and the access rules. The row
// never acts itself: each click queues one app command, carried out at the end of the frame;
// only the copy happens at once. Window thread only.

#include "quorvel/desktop/app_state/app_state.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>

namespace quorvel::desktop {

// The private IPv4 address of a device (this one included) as this computer reaches it, from
// the session's peer map; none without a map or a host number.
std::optional<proto::Ipv4Address> device_private_address(const AppState& state,
                                                         const crypto::EndpointId& id);

// Whether the session's port allowances (once known) open at least one port to `id`.
bool ports_open_to(const SessionState& session, const crypto::EndpointId& id);

struct MapDeviceActions {
  const proto::Device& device;
  // Read for the port allowances and the address; commands are appended to its queue.
  AppState& state;
  // The map page's one-line notice; a copy replaces it.
  std::optional<std::string>& notice;
  // This device's own record is known and has the admin role.
  bool admin = false;
};

// Draws the row's buttons side by side in the current layout.
void draw_map_device_actions(const MapDeviceActions& context);

} // namespace quorvel::desktop

#pragma once
// Starting a device's node from what it knows of its network: its membership file's control
// plane, relays, fallback relays and post-quantum-only routing. The app, the agent and the
// network service bind their nodes through it.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quorvel::mesh {

class DeviceKey;
struct Membership;

// Binds the node of a device serving `protocol_ids` (may be empty).
//
// Without a membership (null): the public preset's node, without a control-plane entry; the
// process's post-quantum-only switch is not consulted and nothing is warned.
//
// With one: its control plane's id must read (else that failure, nothing bound); routing is
// post-quantum-only as the process's switch says, or, while it is not set, as the membership
// says; the relay choice is warned about; the node binds with the membership's relays,
// fallback relays and the control plane's recorded addresses; and the control plane's entry
// goes into the node's lookup (`control_plane_lookup_addrs`) when any of its addresses reads.
// Bind failures come as they are. `key` and `membership` are borrowed for the call.
boost::asio::awaitable<base::Result<MeshNode>>
bind_member_node(NodeRuntime runtime, std::vector<std::string> protocol_ids, const DeviceKey& key,
                 const Membership* membership);

} // namespace quorvel::mesh

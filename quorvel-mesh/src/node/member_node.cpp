/*
 * Binds a mesh endpoint for a device, with or without a membership. Without one it passes on no
 * control plane and no relays. With one it settles the routing, copies what the bind needs, and
 * afterwards adds the control plane's addresses to the node's lookup.
 */
#include "quorvel/mesh/node/member_node.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"

namespace quorvel::mesh {
namespace {

// A fallback counts only beside own relays: relays and fallback give OwnWithFallback, or OwnOnly
// when `pq_only` is set. A fallback without relays is ignored, leaving Public, or None with
// `pq_only`.
RelayChoice relay_choice_of(const Membership& membership, bool pq_only) {
  if (!membership.relays.empty()) {
    return !membership.fallback.empty() && !pq_only ? RelayChoice::OwnWithFallback
                                                    : RelayChoice::OwnOnly;
  }
  return pq_only ? RelayChoice::None : RelayChoice::Public;
}

} // namespace

boost::asio::awaitable<base::Result<MeshNode>>
bind_member_node(NodeRuntime runtime, std::vector<std::string> protocol_ids, const DeviceKey& key,
                 const Membership* membership) {
  // The body first runs when the awaitable is awaited, so `membership` and `key` must still be
  // alive then, not just at the call.
  if (membership == nullptr) {
    std::vector<std::string> relays;
    std::vector<std::string> fallback;
    co_return co_await bind_mesh_endpoint(std::move(runtime), std::move(protocol_ids), std::nullopt,
                                          std::move(relays), std::move(fallback), key, false);
  }
  auto control_id = parse_endpoint_id(membership->control);
  if (!control_id) {
    co_return std::move(control_id.error());
  }
  // A value from `pq_only_routing()` wins even when it is false; the membership decides only if
  // there is none.
  const bool pq_only = pq_only_routing().value_or(membership->own_routes);
  warn_pq_only_without_own_relay(relay_choice_of(*membership, pq_only));

  // Read before the bind suspends: the membership is borrowed.
  // Not a structured binding: g++ 12 mishandles bound names in coroutine frames.
  auto lookup_addrs = control_plane_lookup_addrs(*membership);
  const transport::TransportAddresses control_addresses = transport_addresses_of(
      proto::DeviceAddrs{std::move(lookup_addrs.first), std::move(lookup_addrs.second)});
  std::optional<ControlPlaneAddress> control =
      ControlPlaneAddress{*control_id, membership->control_addrs};
  // Copied rather than moved, since the membership is const and belongs to the caller.
  std::vector<std::string> relays = membership->relays;
  std::vector<std::string> fallback = membership->fallback;

  auto node =
      co_await bind_mesh_endpoint(std::move(runtime), std::move(protocol_ids), std::move(control),
                                  std::move(relays), std::move(fallback), key, pq_only);
  if (!node) {
    co_return std::move(node.error());
  }
  // An empty set adds nothing.
  node->lookup->add(*control_id, control_addresses);
  co_return std::move(*node);
}

} // namespace quorvel::mesh

/*
 * Turns the rules a keeper holds into what one device may see: its peers, its port grants, and
 * whether key work is still due. The two gates decide in the same order. Known rules are computed
 * from directly; a state that holds something but has no known rules yields no peers or ports;
 * only a state that holds nothing lets the received data through unchanged.
 */
#include "quorvel/mesh/rules/access/rules_views.h"

#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/access/peer_map_from_rules.h"
#include "quorvel/mesh/rules/rules_join.h"

#include <algorithm>

namespace quorvel::mesh {

proto::PeerMap gate_view_by_rules(const RulesKeeper& keeper, const proto::PeerMap& view,
                                  const EndpointId& me, std::uint64_t now) {
  const std::shared_ptr<const KeeperState> state = keeper.state();
  if (state->known) {
    return compute_peer_map(*state->known, view, me, now);
  }
  // Only the peer list is emptied below; the other fields of the view stay as received.
  proto::PeerMap gated = view;
  if (state->holds_anything()) {
    gated.peers.clear();
  }
  return gated;
}

std::vector<proto::PortGrant> gate_ports_by_rules(const RulesKeeper& keeper,
                                                  const std::vector<proto::PortGrant>& received,
                                                  const EndpointId& me, std::uint64_t now) {
  const std::shared_ptr<const KeeperState> state = keeper.state();
  if (state->known) {
    return ports_between_this_device_and_peers(*state->known, me, now);
  }
  if (state->holds_anything()) {
    return {};
  }
  return received;
}

std::vector<proto::PortGrant>
ports_between_this_device_and_peers(const Known& known, const EndpointId& me, std::uint64_t now) {
  std::vector<proto::PortGrant> grants;
  const std::vector<proto::Device> entries = list_device_entries(known, now);
  const auto self =
      std::ranges::find_if(entries, [&](const proto::Device& entry) { return entry.id == me; });
  // A device the rules do not list gets no grants at all, whatever the other entries allow.
  if (self == entries.end()) {
    return grants;
  }
  grants.reserve(4);
  for (const proto::Device& entry : entries) {
    proto::PortRanges ports = effective_ports_between_devices(known.document, *self, entry);
    if (!ports.empty()) {
      grants.push_back({entry.id, std::move(ports)});
    }
  }
  return grants;
}

// While the document has no `pq` part, the keeper's sealing flag alone decides. After that, only a
// device with a key in the document can have work. With members A, B and C, keys for A and B and a
// binding for C, A gets true and C gets false. A binding whose device is not a member is passed
// over.
bool rules_work_pending(const RulesKeeper& keeper, const Document& document, const EndpointId& me) {
  const std::shared_ptr<const KeeperState> state = keeper.state();
  if (!document.pq) {
    return state->sealing;
  }
  const std::vector<proto::KeyDigest>& keyed = document.pq->keys;
  auto is_keyed = [&](const EndpointId& id) {
    return std::ranges::any_of(keyed,
                               [&](const proto::KeyDigest& key) { return key.device == id; });
  };
  if (!is_keyed(me)) {
    return false;
  }
  return std::ranges::any_of(*state->bindings, [&](const proto::Binding& binding) {
    const bool member = std::ranges::any_of(
        document.devices, [&](const Member& device) { return device.id == binding.device; });
    return member && !is_keyed(binding.device);
  });
}

} // namespace quorvel::mesh

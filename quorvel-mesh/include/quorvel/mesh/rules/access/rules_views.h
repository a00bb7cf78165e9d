#pragma once
// Views of the network under the signed rules this device holds: what the control plane says
// is taken only as far as the rules allow it.
//
//     rules held                 the view worked out from the rules
//     rules expected, not held   (a ticket's version, or saved rules that cannot be used) the
//                                view with no devices: it leads nowhere until the rules are back
//     no signed rules            the view as received
//
// The keeper's lock is held only to take its state; the work runs on the snapshot.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/peer_map.h"

#include <cstdint>
#include <vector>

namespace quorvel::mesh {

// The peer map `view` as the rules of `keeper` allow it for `me` at `now` (milliseconds since
// 1970).
proto::PeerMap gate_view_by_rules(const RulesKeeper& keeper, const proto::PeerMap& view,
                                  const EndpointId& me, std::uint64_t now);

// The allowed ports `received` from the control plane, the same way: from the rules, none, or
// as received.
std::vector<proto::PortGrant> gate_ports_by_rules(const RulesKeeper& keeper,
                                                  const std::vector<proto::PortGrant>& received,
                                                  const EndpointId& me, std::uint64_t now);

// For `me`, each member in the rules' order with the ports open between the two
// (`effective_ports_between_devices`), members without any left out; nothing when `me` is no
// member.
std::vector<proto::PortGrant>
ports_between_this_device_and_peers(const Known& known, const EndpointId& me, std::uint64_t now);

// Whether the rules leave post-quantum work for this admin's device: with a key list in
// `document` that lists `me`, a binding the control plane gave for a member the list lacks;
// without a key list, whether the control plane keeps post-quantum seals.
bool rules_work_pending(const RulesKeeper& keeper, const Document& document, const EndpointId& me);

} // namespace quorvel::mesh

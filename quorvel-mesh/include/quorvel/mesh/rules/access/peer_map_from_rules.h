#pragma once
// The peer map a device works out for itself from the signed rules, offline: which devices of
// the private network it talks to, their addresses, and the ports one side may reach on the
// other. The control plane's map only lends what the rules do not say (this device's own entry
// while it is no member, and which peers' network services serve).
//
// Who is in the map:
//
//     an admin's client   every named member
//     another client      machines it has a permission or ports on
//     a machine           clients (not expired) that have ports on it
//     every device        also the peers its routes need: machines carrying the subnets and
//                         exits it may use, devices that use its subnets or its exit

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/peer_map.h"

#include <cstdint>
#include <optional>

namespace quorvel::mesh {

// The map at `now` (milliseconds since 1970) for the device `me`, carrying over from
// `previous` its `me` while `me` is no member and every peer's `service` flag. A member whose
// key expired gets its own entry and no peers.
proto::PeerMap compute_peer_map(const Known& known, const proto::PeerMap& previous,
                                const EndpointId& me, std::uint64_t now);

// The address of host number `host` (its low 12 bits) in the network's IPv4 range.
proto::Ipv4Address host_address_in_range(const proto::Ipv4Address& range, std::uint16_t host);

} // namespace quorvel::mesh

#pragma once
// Who uses a device's exit and its networks behind it, and which networks and exits a person's
// device may use, as the signed rules say at one time. The devices these give are the ones the
// effective access view relates to the device besides the machines that rules name directly.
//
// Only a person's device (a client) whose key has not expired uses anything; only a machine
// offers an exit or a network. A network may be used only when nothing reserved is in it and it
// neither holds nor lies inside the network's own IPv4 /20 and IPv6 /48.

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/port_ranges.h"

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel::mesh {

// A subnet rule of a client as it applies to it: the network and its ports.
struct SubnetGrant {
  proto::Subnet network{};
  proto::PortRanges ports;
  friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

// A network behind machines and the machines that offer it, in the order of the offers.
struct SubnetGroup {
  proto::Subnet network{};
  std::vector<EndpointId> machines;
  friend bool operator==(const SubnetGroup&, const SubnetGroup&) = default;
};

// What a client may reach behind machines and through exits.
struct ReachableSubnets {
  // Sorted by network.
  std::vector<SubnetGroup> groups;
  // The client's own subnet rules.
  std::vector<SubnetGrant> rules;
  // In the order the exits are listed.
  std::vector<EndpointId> exits;
  // The device belongs to a person.
  bool owned = false;
  friend bool operator==(const ReachableSubnets&, const ReachableSubnets&) = default;
};

using SubnetUsers = std::unordered_map<EndpointId, std::vector<SubnetGrant>>;

// Whether a machine's offer of `network` may be used (`proto::offer_network_is_usable` with the
// document's own ranges).
bool is_usable_subnet(const Document& document, const proto::Subnet& network);

// The clients that may leave to the internet through `machine` at `now` (milliseconds since
// 1970), in the order of the members: none unless `machine` is a machine listed as an exit.
std::vector<EndpointId> list_exit_users(const Known& known, const EndpointId& machine,
                                        std::uint64_t now);

// The clients whose subnet rules overlap a network that `machine` offers, each with those rules.
// Only offers that are usable and among `offered` (the machine's usable networks as the caller
// collected them) count; with none the map is empty.
SubnetUsers map_subnet_users(const Known& known, const EndpointId& machine,
                             std::span<const proto::Subnet> offered, std::uint64_t now);

// The networks behind machines that `device` may reach, its subnet rules and the exits it may
// use; all empty for a machine or an expired client, and for a device that is no member.
ReachableSubnets list_reachable_subnets(const Known& known, const EndpointId& device,
                                        std::uint64_t now);

} // namespace quorvel::mesh

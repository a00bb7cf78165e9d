#pragma once
// The networks behind machines that admins approved and that machines offer, as one list: the
// approved ones sorted by network, then the offers not approved. The Machines page gives a card
// to each offer that still waits and whose machine it lists; a machine's details show its
// approved networks from the same list.

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/network_messages.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

// A network a machine was approved for, as the network's rules name it.
struct ApprovedNetwork {
  proto::EndpointId machine;
  proto::Subnet network{};
  friend bool operator==(const ApprovedNetwork&, const ApprovedNetwork&) = default;
};

enum class BehindNetworkState { Approved, Waiting, Refused };

struct BehindNetworkItem {
  BehindNetworkState state = BehindNetworkState::Waiting;
  // Approved only: the machine still offers the network.
  bool still_offered = false;
  // Approved only: how many approved entries before it name the same network.
  std::size_t earlier_same_network = 0;
  proto::EndpointId machine;
  proto::Subnet network{};
  friend bool operator==(const BehindNetworkItem&, const BehindNetworkItem&) = default;
};

// Every IPv4 network before every IPv6 one, then by address, then the shorter prefix first.
bool network_sorts_before(const proto::Subnet& a, const proto::Subnet& b);

// The approved entries in their list's order, sorted stably by network, then each offer that is
// not approved for the same machine, in the offers' order, waiting or refused.
std::vector<BehindNetworkItem> list_behind_networks(std::span<const ApprovedNetwork> approved,
                                                    std::span<const proto::SubnetOffer> offered);

// "{} offers {}" with the machine's name and the network as address/prefix.
std::string network_offer_title(std::string_view machine_name, const proto::Subnet& network);

} // namespace quorvel::desktop

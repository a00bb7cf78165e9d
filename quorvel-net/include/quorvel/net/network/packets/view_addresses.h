#pragma once
// Where an address lies as one caller's view sees it: the caller's own addresses, its private
// network (the /48 of its IPv6 prefix, the /20 of its own IPv4 address) and the networks it
// reaches through machines.

#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/base/ip_address.h"

namespace quorvel::net {

// The view's own address of the address's family (IPv4 only when the view has one).
bool is_own_address(const CallerView& view, const base::IpAddress& address);
bool in_private_network(const CallerView& view, const base::IpAddress& address);
bool in_routed_network(const CallerView& view, const base::IpAddress& address);

} // namespace quorvel::net

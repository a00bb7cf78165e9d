#pragma once
// The rules a caller's requests must keep. A request that breaks one ends the caller's
// session; nothing of it reaches the system.

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/address.h"

#include <cstddef>
#include <span>

namespace quorvel::net {

inline constexpr std::size_t MAX_NAMES = 64;
inline constexpr std::size_t MAX_SEARCH_DOMAINS = 6;
inline constexpr std::size_t MAX_NETWORKS = 200;
inline constexpr std::size_t MAX_EXIT_ALLOWED = 64;
// Public addresses the networks may cover together, per family.
inline constexpr unsigned MAX_PUBLIC_IPV4_BITS = 24; // 16777216 addresses
inline constexpr unsigned MAX_PUBLIC_IPV6_BITS = 98;

// Every rule of a plan: the network's block and prefix, `own_ipv4` 1 to 4093 above the block's
// base, `own_ipv6` inside the prefix and neither the prefix itself nor its name server (::35).
bool is_valid_adapter_plan(const ip::AdapterPlan& plan);

// Whether `network` overlaps the plan's /20 or /48, either way round.
bool overlaps_private_block(const proto::Subnet& network, const ip::AdapterPlan& plan);

// At most 64 names and 6 search domains, each already a canonical domain name.
bool are_valid_names(const ip::NetRequest::Names& names);

// At most 200, distinct, none reserved, and the public ones within the address budget.
bool are_valid_networks(std::span<const proto::Subnet> networks);

// At most 64, distinct, none unspecified, loopback or multicast.
bool is_valid_exit_wish(const ip::ExitWish& wish);

} // namespace quorvel::net

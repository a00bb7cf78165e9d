/*
 * Holds the rules that adapter plans, names, networks and exit wishes must meet before a session
 * accepts them. The functions keep no state and answer yes or no; the session picks the text of
 * the refusal. Size limits are checked first, so an oversized list is refused before its entries
 * are looked at.
 */
#include "quorvel/net/network/session/request_rules.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"
#include "quorvel/net/network/address_ranges/name_server.h"

#include "quorvel/proto/dns_names.h"

#include <algorithm>
#include <array>
#include <set>

namespace quorvel::net {
namespace {

using u128 = unsigned __int128;

constexpr unsigned IPV4_BLOCK_BITS = 20;
constexpr unsigned IPV6_PREFIX_BITS = 48;
// The highest host number a device gets in its /20: the last two addresses belong to the
// network's name server.
constexpr std::uint32_t LAST_DEVICE_HOST = NAME_SERVER_HOST_V4 - 1;

struct PrivateRange {
  std::array<std::uint8_t, 4> v4;
  unsigned length;
};
constexpr PrivateRange PRIVATE_IPV4[] = {
    {{10, 0, 0, 0}, 8}, {{100, 64, 0, 0}, 10}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}};
constexpr std::array<std::uint8_t, 1> PRIVATE_IPV6 = {0xfc}; // fc00::/7

bool is_private(const proto::Subnet& network) {
  const base::ByteView bytes = network.address.octets();
  if (network.address.is_v4()) {
    return std::any_of(std::begin(PRIVATE_IPV4), std::end(PRIVATE_IPV4),
                       [&](const PrivateRange& range) {
                         return network.length >= range.length &&
                                proto::same_prefix(bytes, range.v4, range.length);
                       });
  }
  return network.length >= 7 && proto::same_prefix(bytes, PRIVATE_IPV6, 7);
}

bool is_canonical_name(const std::string& text) {
  // Only text already in normal form passes. A name that normalizing would change is refused, not
  // corrected.
  auto normal = proto::normalize_dns_name(text);
  return normal && *normal == text;
}

bool is_refused_exit_address(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    const auto& o = v4->octets;
    return ipv4_number(*v4) == 0 || o[0] == 127 || (o[0] & 0xf0) == 224;
  }
  return address.is_unspecified() || address.is_loopback() || address.v6()->octets[0] == 0xff;
}

} // namespace

bool is_valid_adapter_plan(const ip::AdapterPlan& plan) {
  if (!proto::check_address_plan(plan.ipv6_prefix, plan.ipv4_block)) {
    return false;
  }
  if (plan.own_ipv4) {
    const std::uint32_t base = ipv4_number(plan.ipv4_block);
    const std::uint32_t own = ipv4_number(*plan.own_ipv4);
    // The order matters: with `own` below `base` the unsigned subtraction would wrap. Host number
    // 0, the block's own address, is refused too.
    if (own <= base || own - base > LAST_DEVICE_HOST) {
      return false;
    }
  }
  const auto& own = plan.own_ipv6.octets;
  if (!proto::same_prefix(own, plan.ipv6_prefix.octets, IPV6_PREFIX_BITS) ||
      plan.own_ipv6 == plan.ipv6_prefix) {
    return false;
  }
  return plan.own_ipv6 != name_server_ipv6(plan.ipv6_prefix);
}

bool overlaps_private_block(const proto::Subnet& network, const ip::AdapterPlan& plan) {
  const base::ByteView bytes = network.address.octets();
  if (network.address.is_v4()) {
    // Either the network holds the whole /20, or it lies inside it: the shorter prefix decides.
    return proto::same_prefix(bytes, plan.ipv4_block.octets,
                              std::min<unsigned>(network.length, IPV4_BLOCK_BITS));
  }
  return proto::same_prefix(bytes, plan.ipv6_prefix.octets,
                            std::min<unsigned>(network.length, IPV6_PREFIX_BITS));
}

bool are_valid_names(const ip::NetRequest::Names& names) {
  return names.names.size() <= MAX_NAMES && names.search.size() <= MAX_SEARCH_DOMAINS &&
         std::all_of(names.names.begin(), names.names.end(), is_canonical_name) &&
         std::all_of(names.search.begin(), names.search.end(), is_canonical_name);
}

bool are_valid_networks(std::span<const proto::Subnet> networks) {
  if (networks.size() > MAX_NETWORKS) {
    return false;
  }
  // 128 bits wide, because a single IPv6 /64 already has 2^64 addresses, one more than 64 bits can
  // count.
  u128 public_v4 = 0;
  u128 public_v6 = 0;
  std::set<proto::Subnet> seen;
  for (const proto::Subnet& network : networks) {
    // The insertion fails for a network listed twice, which refuses the whole list.
    if (!proto::explain_reserved_network(network) || !seen.insert(network).second) {
      return false;
    }
    if (is_private(network)) {
      continue;
    }
    // A public IPv4 /24 leaves 8 host bits and adds 256 addresses. Private networks were skipped
    // above and use up nothing. Unequal networks that overlap are each counted in full.
    const unsigned host_bits = network.address.bit_length() - network.length;
    (network.address.is_v4() ? public_v4 : public_v6) += u128{1} << host_bits;
  }
  return public_v4 <= u128{1} << MAX_PUBLIC_IPV4_BITS && public_v6 <= u128{1}
                                                                          << MAX_PUBLIC_IPV6_BITS;
}

bool is_valid_exit_wish(const ip::ExitWish& wish) {
  if (wish.allow.size() > MAX_EXIT_ALLOWED) {
    return false;
  }
  std::set<base::IpAddress> seen;
  // An empty list passes; a repeated address refuses the wish.
  return std::all_of(wish.allow.begin(), wish.allow.end(), [&](const base::IpAddress& address) {
    return !is_refused_exit_address(address) && seen.insert(address).second;
  });
}

} // namespace quorvel::net

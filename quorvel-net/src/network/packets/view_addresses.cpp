/*
 * Tells whether an address is the view's own, in its private network or in one of its routed
 * networks.
 */
#include "quorvel/net/network/packets/view_addresses.h"

#include "quorvel/proto/address.h"

#include <algorithm>

namespace quorvel::net {
namespace {

constexpr unsigned PRIVATE_IPV6_BITS = 48;
constexpr unsigned PRIVATE_IPV4_BITS = 20;

} // namespace

bool is_own_address(const CallerView& view, const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return view.own_ipv4 && *view.own_ipv4 == *v4;
  }
  return *address.v6() == view.own_ipv6;
}

bool in_private_network(const CallerView& view, const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    // With 20 bits, an own address whose third octet is 37 shares its network with third octets 32
    // to 47. A view without an IPv4 address matches none.
    return view.own_ipv4 &&
           proto::same_prefix(v4->octets, view.own_ipv4->octets, PRIVATE_IPV4_BITS);
  }
  return proto::same_prefix(address.v6()->octets, view.ipv6_prefix.octets, PRIVATE_IPV6_BITS);
}

bool in_routed_network(const CallerView& view, const base::IpAddress& address) {
  return std::any_of(view.routed.begin(), view.routed.end(), [&](const proto::Subnet& network) {
    // The family comes first: a routed network of length 0 would otherwise match addresses of the
    // other family too.
    return network.address.family() == address.family() &&
           proto::same_prefix(address.octets(), network.address.octets(), network.length);
  });
}

} // namespace quorvel::net

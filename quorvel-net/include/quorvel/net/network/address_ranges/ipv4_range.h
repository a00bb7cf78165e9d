#pragma once
// Which /20 of IPv4 a network uses on this computer. Every network has a /20 block of its own
// in 198.18.0.0/15, but another adapter of the computer may route that block already; the
// network's addresses then move to a free /20, which the helper rewrites them into:
//
//     the range chosen before, while it stays free
//     the network's own block
//     198.18.16.0, 198.18.32.0, ... 198.19.224.0 (not the first or the last /20 of the /15)
//     100.96.0.0, 100.96.16.0, ... 100.127.240.0
//     172.16.0.0, 172.16.16.0, ... 172.31.240.0
//
// A /20 is taken when an IPv4 route of the computer with a prefix of 8 or more overlaps it;
// default routes and other very wide ones never take one.

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::net {

// An IPv4 address as the number it stands for, and back, for arithmetic within a range.
std::uint32_t ipv4_number(const base::Ipv4Address& address);
base::Ipv4Address ipv4_of_number(std::uint32_t number);

// Whether `a` and `b` are of one family and one contains the other.
bool networks_overlap(const proto::Subnet& a, const proto::Subnet& b);

// The base of the /20 the network of `block` uses here, or none when every candidate is taken.
// `before` is the range chosen in the previous pass; `others` the computer's other routes.
std::optional<base::Ipv4Address> choose_ipv4_range(const base::Ipv4Address& block,
                                                   const std::optional<base::Ipv4Address>& before,
                                                   std::span<const proto::Subnet> others);

} // namespace quorvel::net

/*
 * Answers how a network lies against the computer's own networks and name servers: whether one of
 * them covers it, whether one lies inside it, and whether it holds a resolver that would otherwise
 * be reached another way. Each search gives the first match in the order of its list.
 */
#include "quorvel/net/network/address_ranges/networks_inside.h"

#include <algorithm>

namespace quorvel::net {
namespace {

// Wider networks of the computer's, such as its default routes, never count.
constexpr unsigned NARROWEST_WIDE = 8;

// A length greater than the address has bits is no valid network and is passed over.
bool counts(const proto::Subnet& other, const proto::Subnet& network) {
  return other.address.family() == network.address.family() && other.length >= NARROWEST_WIDE &&
         other.length <= other.address.bit_length();
}

bool holds(const proto::Subnet& network, const base::IpAddress& address) {
  return network.address.family() == address.family() &&
         proto::same_prefix(network.address.octets(), address.octets(), network.length);
}

} // namespace

std::optional<proto::Subnet> covering_network(const proto::Subnet& network,
                                              std::span<const proto::Subnet> others) {
  for (const proto::Subnet& other : others) {
    // An equal length counts as covering too, so the very same network among `others` is a match.
    if (counts(other, network) && other.length <= network.length && holds(other, network.address)) {
      return other;
    }
  }
  return std::nullopt;
}

std::optional<proto::Subnet> local_network_inside(const proto::Subnet& network,
                                                  std::span<const proto::Subnet> others) {
  for (const proto::Subnet& other : others) {
    // There is no least length here beyond that of `network` itself.
    if (other.address.family() == network.address.family() && other.length >= network.length &&
        holds(network, other.address)) {
      return other;
    }
  }
  return std::nullopt;
}

std::optional<base::IpAddress> name_server_inside(const proto::Subnet& network,
                                                  std::span<const base::IpAddress> servers,
                                                  std::span<const proto::Subnet> others) {
  for (const base::IpAddress& server : servers) {
    if (!holds(network, server)) {
      continue;
    }
    const bool reached_here = std::any_of(others.begin(), others.end(), [&](const auto& other) {
      return counts(other, network) && holds(other, server);
    });
    if (!reached_here) {
      return server;
    }
  }
  return std::nullopt;
}

} // namespace quorvel::net

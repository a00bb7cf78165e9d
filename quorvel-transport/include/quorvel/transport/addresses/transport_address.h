#pragma once
// Where an endpoint can be reached: through a relay, at a UDP address, or by a kind of
// address that only a program above this layer knows how to read.
//
// The addresses of one endpoint form a set: an address lookup answers with one, an endpoint
// publishes its own, and a connection by endpoint id alone tries what the set holds.

#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/base/socket_address.h"

#include <compare>
#include <cstdint>
#include <set>
#include <variant>
#include <vector>

namespace quorvel::transport {

// An address of a kind this layer does not read, named by a 64-bit kind id.
struct CustomAddress {
  std::uint64_t kind = 0;
  std::vector<std::uint8_t> data;

  friend auto operator<=>(const CustomAddress&, const CustomAddress&) = default;
};

using TransportAddress = std::variant<RelayUrl, base::SocketAddress, CustomAddress>;

// Ordered relays first, then UDP addresses, then custom addresses.
using TransportAddresses = std::set<TransportAddress>;

} // namespace quorvel::transport

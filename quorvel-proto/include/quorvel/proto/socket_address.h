#pragma once
// An IP address with a port, as records carry it: DNS servers, subnet audit events.
//
// Wire layout: the address's family index (0 IPv4, 1 IPv6), its 4 or 16 bytes in network
// order, then the port as a variable-length u16. Nothing else (no flow label, no scope).

#include "quorvel/proto/address.h"

#include <compare>
#include <cstdint>
#include <string>

namespace quorvel::proto {

// Ordered by address (IPv4 first, then by bytes), then by port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "192.0.2.1:53", or "[2001:db8::1]:53" for IPv6.
std::string to_string(const SocketAddress& address);

} // namespace quorvel::proto

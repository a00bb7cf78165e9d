#pragma once
// An IP address with a port, as records carry it: DNS servers, subnet audit events.
//
// Wire layout: the address's family index (0 IPv4, 1 IPv6), its 4 or 16 bytes in network
// order, then the port as a variable-length u16. Nothing else (no flow label, no scope).

#include "quorvel/proto/address.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::proto {

// Ordered by address (IPv4 first, then by bytes), then by port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "192.0.2.1:53", or "[2001:db8::1]:53" for IPv6.
std::string to_string(const SocketAddress& address);

// Reads "a.b.c.d:port" or "[v6]:port", the port in decimal digits (0 included); nothing for
// anything else, such as an address without a port or an IPv4 address in brackets.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

} // namespace quorvel::proto

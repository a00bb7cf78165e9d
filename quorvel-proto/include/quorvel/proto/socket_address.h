#pragma once
// An IP address with a port, as records carry it (audit events, DNS servers).
//
// Wire layout: the address's family index (0 IPv4, 1 IPv6), its 4 or 16 bytes in network
// order, then the port as a varint.

#include "quorvel/proto/address.h"

#include <compare>
#include <cstdint>

namespace quorvel::proto {

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

} // namespace quorvel::proto

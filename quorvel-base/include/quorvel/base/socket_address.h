#pragma once
// An IP address with a port, and for an IPv6 link-local address the zone it belongs to.
//
// Text form: "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%3]:443" (the zone as the
// interface's index, written only when not 0).

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::base {

// Ordered by address, then port, then zone.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // The interface index of an IPv6 zone; 0 for none.
  std::uint32_t scope_id = 0;

  // Reads the text form: the port in at most five decimal digits, the zone in decimal digits.
  // Fails with kind InvalidInput, for instance on an address without a port, a name, or an
  // IPv4 address in brackets.
  static Result<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

} // namespace quorvel::base

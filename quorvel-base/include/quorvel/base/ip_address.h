#pragma once
// IPv4 and IPv6 addresses, and an address of either family.
//
// Text forms: dotted decimal for IPv4 ("192.0.2.1"); for IPv6 the RFC 4291 forms on reading
// and the shortest lower-case form on writing ("2001:db8::1", "::ffff:192.0.2.1"). A zone
// ("%3") is no part of an address: socket addresses carry it.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::base {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

enum class IpFamily { V4, V6 };

// An address of either family; 0.0.0.0 by default. Ordered IPv4 before IPv6, each by its
// bytes.
class IpAddress {
public:
  constexpr IpAddress() = default;
  // An address of one family is an IP address.
  constexpr IpAddress(const Ipv4Address& address) : value_(address) {} // NOLINT(*-explicit-*)
  constexpr IpAddress(const Ipv6Address& address) : value_(address) {} // NOLINT(*-explicit-*)

  static IpAddress loopback(IpFamily family);
  static IpAddress unspecified(IpFamily family);
  // Reads the text form of either family. Fails with kind InvalidInput, also for a zone.
  static Result<IpAddress> parse(std::string_view text);

  IpFamily family() const { return is_v4() ? IpFamily::V4 : IpFamily::V6; }
  bool is_v4() const { return value_.index() == 0; }
  bool is_v6() const { return value_.index() == 1; }
  // The address of its family, or null for the other.
  const Ipv4Address* v4() const { return std::get_if<Ipv4Address>(&value_); }
  const Ipv6Address* v6() const { return std::get_if<Ipv6Address>(&value_); }
  // Its 4 or 16 bytes, in network order.
  ByteView octets() const;
  // The number of bits of its family: 32 or 128.
  unsigned bit_length() const { return is_v4() ? 32 : 128; }

  bool is_unspecified() const;
  bool is_loopback() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
  IpAddress unmapped() const;

  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
  std::variant<Ipv4Address, Ipv6Address> value_;
};

} // namespace quorvel::base

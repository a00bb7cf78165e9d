#pragma once
// IP addresses and networks as records carry them, and the rules that judge them: which
// networks a machine may offer as a subnet, and which of a device's addresses are public.
//
// On the wire an address is its family's variant index (0 IPv4, 1 IPv6) followed by its 4
// or 16 bytes in network order; a `Subnet` is its address followed by the prefix length as
// one byte.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets;
  friend auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> octets;
  friend auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// Ordered IPv4 before IPv6, each by its bytes.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The usual text form ("192.0.2.1", "fe80::1").
std::string to_string(const IpAddress& address);
// Reads an IPv4 or IPv6 address text; nothing for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
IpAddress unmapped(const IpAddress& address);
// The bit length of the address's family: 32 or 128.
std::uint8_t full_prefix_length(const IpAddress& address);

struct Subnet {
  IpAddress address;
  std::uint8_t length;
  friend auto operator<=>(const Subnet&, const Subnet&) = default;
};

// The address alone for a single address, else "address/length".
std::string to_string(const Subnet& subnet);

// Why an address may not be offered, or nothing when it may.
std::optional<std::string_view> reserved_network_reason(const IpAddress& address);

// The network itself when it may be offered, else the text
// "<network> cannot be offered: <reason>".
std::expected<Subnet, std::string> explain_reserved_network(const Subnet& subnet);

// The distinct public addresses among `texts` (addresses, or addresses with a port), sorted
// IPv4 first; texts that are neither are skipped, IPv4-mapped IPv6 addresses count as IPv4.
std::vector<IpAddress> collect_public_addresses(std::span<const std::string> texts);

} // namespace quorvel::proto

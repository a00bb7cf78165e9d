#pragma once
// IP addresses and networks as records carry them, and the rules that judge them: which
// networks a machine may offer as a subnet, and which of a device's addresses are public.
//
// On the wire an address is its family's variant index (0 IPv4, 1 IPv6) followed by its 4
// or 16 bytes in network order; a `Subnet` is its address followed by the prefix length as
// one byte.

#include "quorvel/proto/codec.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

// The records carry base's address types; an address of one family alone is its raw bytes.
using base::IpAddress;
using base::Ipv4Address;
using base::Ipv6Address;

template <> struct Codec<IpAddress> {
  static constexpr std::size_t MIN_WIRE_SIZE = 1 + 4;

  static base::Result<void> encode(Writer& writer, const IpAddress& address) {
    writer.put_varint(static_cast<std::uint32_t>(address.is_v4() ? 0 : 1));
    writer.put_raw(address.octets());
    return {};
  }

  static base::Result<void> decode(Reader& reader, IpAddress& out);
};

struct Subnet {
  IpAddress address;
  std::uint8_t length;
  friend auto operator<=>(const Subnet&, const Subnet&) = default;
};

// The address alone for a single address, else "address/length".
std::string to_string(const Subnet& subnet);

// Whether the first `bits` bits of `a` and `b` agree; bits past the shorter of the two do
// not count.
bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned bits);

// Why an address may not be offered, or nothing when it may.
std::optional<std::string_view> reserved_network_reason(const IpAddress& address);

// The network itself when it may be offered, else a refusal (kind InvalidInput) with the text
// "<network> cannot be offered: <reason>".
base::Result<Subnet> explain_reserved_network(const Subnet& subnet);

// Whether a network's address plan is one the control plane hands out: the IPv4 block one of
// the 30 /20 blocks of 198.18.0.0/15 other than the first and the last (198.18.16.0 to
// 198.19.224.0), the IPv6 prefix a unique-local /48 (fd, a 40-bit global id, then zeros).
bool check_address_plan(const Ipv6Address& ipv6_prefix, const Ipv4Address& ipv4_block);

// Whether `address` is reachable from the whole internet: an IPv4 address outside the private,
// shared, loopback, link-local, documentation and other special blocks and below 224, or a
// global unicast IPv6 address (2000::/3) outside the documentation block.
bool is_public(const IpAddress& address);

// The distinct public addresses among `texts` (addresses, or addresses with a port), sorted
// IPv4 first; texts that are neither are skipped, IPv4-mapped IPv6 addresses count as IPv4.
std::vector<IpAddress> collect_public_addresses(std::span<const std::string> texts);

} // namespace quorvel::proto

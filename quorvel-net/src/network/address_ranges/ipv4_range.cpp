/*
 * Chooses a /20 of IPv4 addresses that keeps clear of the given networks, and converts between
 * addresses and numbers so that ranges can be stepped through by addition. The former range is
 * tried first, then the network's own block, then the fixed candidates.
 */
#include "quorvel/net/network/address_ranges/ipv4_range.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::net {
namespace {

constexpr unsigned RANGE_BITS = 20;
constexpr std::uint32_t RANGE_SIZE = 1u << (32 - RANGE_BITS);
// Routes wider than this never take a range.
constexpr unsigned WIDEST_TAKING = 8;

struct Candidates {
  std::uint32_t first;
  std::uint32_t count;
};
constexpr std::uint32_t address_u32(std::uint8_t a, std::uint8_t b) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16;
}
// In the order they are tried.
constexpr Candidates CANDIDATES[] = {
    {address_u32(198, 18) + RANGE_SIZE, 30},
    {address_u32(100, 96), 512},
    {address_u32(172, 16), 256},
};

bool is_taken(const base::Ipv4Address& candidate, std::span<const proto::Subnet> others) {
  const proto::Subnet range{candidate, RANGE_BITS};
  return std::any_of(others.begin(), others.end(), [&](const proto::Subnet& other) {
    return other.address.is_v4() && other.length >= WIDEST_TAKING && networks_overlap(other, range);
  });
}

} // namespace

std::uint32_t ipv4_number(const base::Ipv4Address& address) {
  const auto& o = address.octets;
  return std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3];
}

base::Ipv4Address ipv4_of_number(std::uint32_t number) {
  return {{static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
           static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)}};
}

bool networks_overlap(const proto::Subnet& a, const proto::Subnet& b) {
  if (a.address.family() != b.address.family()) {
    return false;
  }
  const unsigned shorter = std::min<unsigned>({a.length, b.length, a.address.bit_length()});
  return proto::same_prefix(a.address.octets(), b.address.octets(), shorter);
}

std::optional<base::Ipv4Address> choose_ipv4_range(const base::Ipv4Address& block,
                                                   const std::optional<base::Ipv4Address>& before,
                                                   std::span<const proto::Subnet> others) {
  // A range in use is kept while it is free of others, even if the network's own block would now
  // be free, so that addresses do not move without need.
  if (before && !is_taken(*before, others)) {
    return before;
  }
  if (!is_taken(block, others)) {
    return block;
  }
  for (const Candidates& candidates : CANDIDATES) {
    for (std::uint32_t i = 0; i < candidates.count; ++i) {
      const base::Ipv4Address candidate = ipv4_of_number(candidates.first + i * RANGE_SIZE);
      if (!is_taken(candidate, others)) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

} // namespace quorvel::net

/*
 * Finds the addresses of one family that the given networks leave uncovered. Octets become 128-bit
 * numbers, so IPv4 and IPv6 share one sweep over sorted ranges, and each gap is turned back into a
 * first and last address, or into "first-last" text.
 */
#include "quorvel/net/network/address_ranges/address_gaps.h"

#include <algorithm>
#include <utility>

namespace quorvel::net {
namespace {

using u128 = unsigned __int128;

u128 to_number(base::ByteView octets) {
  u128 value = 0;
  for (std::uint8_t byte : octets) {
    value = value << 8 | byte;
  }
  return value;
}

base::IpAddress to_address(u128 value, base::IpFamily family) {
  if (family == base::IpFamily::V4) {
    base::Ipv4Address v4;
    for (int i = 3; i >= 0; --i, value >>= 8) {
      v4.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    return v4;
  }
  base::Ipv6Address v6;
  for (int i = 15; i >= 0; --i, value >>= 8) {
    v6.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  return v6;
}

} // namespace

std::vector<std::string> address_gaps(std::span<const proto::Subnet> networks,
                                      base::IpFamily family) {
  std::vector<std::string> gaps;
  for (const sys::AddressRange& gap : address_gap_ranges(networks, family)) {
    gaps.push_back(gap.first.to_string() + "-" + gap.last.to_string());
  }
  return gaps;
}

std::vector<sys::AddressRange> address_gap_ranges(std::span<const proto::Subnet> networks,
                                                  base::IpFamily family) {
  const unsigned bits = family == base::IpFamily::V4 ? 32 : 128;
  // Shifting a 128-bit value by 128 is undefined, so the full width is written as all ones. The
  // host mask of a /0 IPv6 network below needs the same.
  const u128 largest = bits == 128 ? ~u128{0} : (u128{1} << bits) - 1;
  std::vector<std::pair<u128, u128>> ranges;
  for (const proto::Subnet& network : networks) {
    if (network.address.family() != family) {
      continue;
    }
    // A length beyond the family's width is capped, since the unsigned subtraction would otherwise
    // wrap.
    const unsigned host_bits = bits - std::min<unsigned>(network.length, bits);
    const u128 host_mask = host_bits == 128 ? ~u128{0} : (u128{1} << host_bits) - 1;
    const u128 address = to_number(network.address.octets());
    ranges.emplace_back(address & ~host_mask, address | host_mask);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<sys::AddressRange> gaps;
  const auto emit = [&](u128 first, u128 last) {
    gaps.push_back({to_address(first, family), to_address(last, family)});
  };
  u128 cursor = 0;
  for (const auto& [start, end] : ranges) {
    if (cursor < start) {
      emit(cursor, start - 1);
    }
    if (end >= cursor) {
      // Nothing lies above the largest address, and end + 1 would wrap to zero for IPv6.
      if (end == largest) {
        return gaps;
      }
      cursor = end + 1;
    }
  }
  emit(cursor, largest);
  return gaps;
}

} // namespace quorvel::net

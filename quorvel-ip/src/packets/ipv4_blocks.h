#pragma once
// The /20 blocks of IPv4 addresses a network's devices are numbered in, shared by moving
// packets between blocks and by the private names' answers.

#include "packets/packet_layout.h"

#include "quorvel/base/ip_address.h"

#include <cstdint>

namespace quorvel::ip::detail {

inline constexpr std::uint32_t BLOCK_MASK = 0xfffff000; // a /20

inline std::uint32_t as_u32(const base::Ipv4Address& address) {
  return read_u32(address.octets, 0);
}

inline base::Ipv4Address from_u32(std::uint32_t value) {
  base::Ipv4Address address;
  write_u32(address.octets.data(), value);
  return address;
}

} // namespace quorvel::ip::detail

#pragma once
// Moving a packet's IPv4 addresses from one /20 block into another.
//
// The network service may give the adapter another /20 block than the one a device asked for
// (when that one is already taken on this computer). The packet code keeps seeing the block it
// asked for; packets are moved between the two on their way to and from the adapter. An
// address inside the from block keeps its low 12 bits and takes the to block's top 20; every
// other address keeps its value.
//
// Besides the IP header, the rewriting keeps valid what depends on the addresses: the TCP and
// UDP checksums (updated for the changed words, a missing UDP checksum staying missing) and, in
// an ICMP destination-unreachable or time-exceeded error, the IPv4 header it quotes and the
// ICMP checksum over it.

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <span>

namespace quorvel::ip {

// Rewrites `packet` in place. Blocks are /20 networks given by their base address (low 12 bits
// zero). A packet that is not plain IPv4 (header without options, not a fragment, total length
// equal to its bytes) passes unchanged, and so does every packet when the blocks are equal.
void translate_ipv4_block(std::span<std::uint8_t> packet, const base::Ipv4Address& from_block,
                          const base::Ipv4Address& to_block);

// `address` as the packets are moved: into `to_block` at the same place when it lies in
// `from_block`, else as it is.
base::Ipv4Address move_into_ipv4_block(const base::Ipv4Address& address,
                                       const base::Ipv4Address& from_block,
                                       const base::Ipv4Address& to_block);

} // namespace quorvel::ip

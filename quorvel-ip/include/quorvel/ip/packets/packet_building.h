#pragma once
// IP packets this device builds itself: answers to refused packets, UDP datagrams it sends
// into the private network, DNS answers.
//
// The builders give a packet with correct length fields and checksums, or nothing when their
// limits are not met; the caller then sends nothing. Headers are the plain ones:
//
//   IPv4  0x45, TOS 0, total length, id 0, don't fragment, TTL 64, protocol, header checksum
//   IPv6  0x60 and no traffic class or flow label, payload length, next header, hop limit 64
//
// The transport checksum covers the pseudo-header (addresses, protocol, length) for every
// protocol but ICMPv4, which covers its own bytes only.

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::ip {

inline constexpr std::uint8_t PROTOCOL_ICMP = 1;
inline constexpr std::uint8_t PROTOCOL_TCP = 6;
inline constexpr std::uint8_t PROTOCOL_UDP = 17;
inline constexpr std::uint8_t PROTOCOL_ICMPV6 = 58;

// An IP packet from `from` to `to` around `transport`, whose checksum (the two bytes at
// `checksum_position`, counted as zero while summing) is filled in. A UDP checksum that comes
// out as 0 is written 0xFFFF, since 0 means "none" there. Nothing when the addresses are of
// different families, the transport has 65536 bytes or more (IPv4: more than 65515), or the
// checksum position does not lie inside it.
std::optional<base::Bytes> build_ip_packet(const base::IpAddress& from, const base::IpAddress& to,
                                           std::uint8_t protocol, base::ByteView transport,
                                           std::size_t checksum_position);

// A UDP datagram carrying `data`, in an IP packet as above. Nothing for data of 65528 bytes or
// more, or when `build_ip_packet` gives nothing.
std::optional<base::Bytes> build_udp_packet(const base::SocketAddress& from,
                                            const base::SocketAddress& to, base::ByteView data);

} // namespace quorvel::ip

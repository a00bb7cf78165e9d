#pragma once
// IP packets for tests, built field by field with correct length fields.

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <string_view>

namespace quorvel::ip::testing {

base::IpAddress address(std::string_view text);

// An IPv4 packet without options; `fragment` is the flags-and-offset field.
base::Bytes ipv4_packet(std::uint8_t protocol, std::string_view source,
                        std::string_view destination, const base::Bytes& transport,
                        std::uint16_t fragment = 0);
base::Bytes ipv6_packet(std::uint8_t next_header, std::string_view source,
                        std::string_view destination, const base::Bytes& transport);

// A TCP header of 20 bytes; `data_offset` is the whole byte (0x50 for 5 words).
base::Bytes tcp_segment(std::uint16_t source_port, std::uint16_t destination_port,
                        std::uint8_t flags, std::uint8_t data_offset = 0x50);
// A UDP header of 8 bytes followed by `payload`, without a checksum.
base::Bytes udp_datagram(std::uint16_t source_port, std::uint16_t destination_port,
                         base::ByteView payload = {});
// An ICMP or ICMPv6 header of 8 bytes with the echo identifier at bytes 4 and 5, followed by
// `rest` (the quoted packet of an error).
base::Bytes icmp_message(std::uint8_t type, std::uint16_t identifier, const base::Bytes& rest = {});

// The family's whole packet: TCP, UDP or echo from `source` to `destination`.
base::Bytes tcp_packet(std::string_view source, std::uint16_t source_port,
                       std::string_view destination, std::uint16_t destination_port,
                       std::uint8_t flags = 0x02);
base::Bytes udp_packet(std::string_view source, std::uint16_t source_port,
                       std::string_view destination, std::uint16_t destination_port);
// An echo request (or reply) of the addresses' family.
base::Bytes echo_packet(std::string_view source, std::string_view destination,
                        std::uint16_t identifier, bool request = true);
// An "unreachable" error from `source` to `destination` quoting `quoted`.
base::Bytes unreachable_packet(std::string_view source, std::string_view destination,
                               const base::Bytes& quoted);

// Whether the checksums of an IPv4 or IPv6 packet add up: the IPv4 header's, the TCP, UDP
// (unless it carries none) or ICMP checksum, and the IPv4 header an ICMPv4 error quotes.
// Written apart from the library, so that a test does not check the builders against
// themselves.
bool checksums_hold(base::ByteView packet);

} // namespace quorvel::ip::testing

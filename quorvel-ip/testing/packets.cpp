/*
 * Builds IPv4 and IPv6 packets as raw bytes and checks the checksums of finished ones. The
 * transport builders return a header with its payload, the IP builders put a header in front, and
 * the whole-packet functions join the two, choosing the family by the source address alone. The
 * destination must therefore be of the same family. Checksum fields are left zero by all builders,
 * so a test that needs valid sums has to get them from elsewhere.
 */
#include "quorvel/ip/testing/packets.h"

#include "quorvel/base/internet_checksum.h"

#include <algorithm>

namespace quorvel::ip::testing {
namespace {

// Network byte order: 0x1234 is stored as 0x12, 0x34. Both bytes must exist already, since nothing
// is appended.
void put_u16(base::Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// Copies as many octets as the address has, without checking that they fit behind `at`.
void put_address(base::Bytes& out, std::size_t at, std::string_view text) {
  const base::IpAddress ip = address(text);
  std::copy(ip.octets().begin(), ip.octets().end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

std::uint16_t get_u16(base::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The one's-complement sum of the bytes as 16-bit words, folded.
std::uint32_t sum_of(base::ByteView bytes, std::uint32_t sum = 0) {
  // `sum` carries on an earlier sum. The earlier bytes must be even in number, or the 16-bit words
  // of the two parts would not line up.
  return base::fold_sum(base::add_words(sum, bytes));
}

} // namespace

// Each range is summed with its checksum field included, so a valid one comes to 0xffff. IPv4
// headers are taken to be 20 bytes, without options.
bool checksums_hold(base::ByteView packet) {
  if (packet.empty()) {
    return false;
  }
  const bool v6 = packet[0] >> 4 == 6;
  const std::size_t header = v6 ? 40 : 20;
  // The 8 bytes after the header make the fixed reads of `transport` below, up to byte 7, stay in
  // range.
  if (packet.size() < header + 8) {
    return false;
  }
  if (!v6 && sum_of(packet.first(20)) != 0xffff) {
    return false;
  }
  const std::uint8_t protocol = v6 ? packet[6] : packet[9];
  const base::ByteView transport = packet.subspan(header);
  // ICMP for IPv4 has no pudeo-header in its sum. ICMPv6 is protocol 58 and goes on to the
  // pseudo-header below.
  if (protocol == 1) {
    const bool quotes = transport[0] == 3 || transport[0] == 11;
    // 28 is the 8-byte ICMP header and a whole quoted IPv4 header. A shorter quote is not checked
    // by itself, but still counts in the ICMP sum.
    if (quotes && transport.size() >= 28 && sum_of(transport.subspan(8, 20)) != 0xffff) {
      return false;
    }
    return sum_of(transport) == 0xffff;
  }
  // In IPv4 a zero UDP checksum means that none was sent. IPv6 has no such exception here, so a
  // zero field is summed like any other.
  if (protocol == 17 && !v6 && get_u16(transport, 6) == 0) {
    return true;
  }
  // One layout serves both families: IPv6 has a wider length and more zero bytes, but these add
  // nothing to the sum while the length fits 16 bits.
  base::Bytes pseudo;
  const std::size_t address_len = v6 ? 16 : 4;
  const std::size_t source_at = v6 ? 8 : 12;
  // Source and destination lie next to each other, so one range covers both: bytes 12 to 19 in
  // IPv4, 8 to 39 in IPv6.
  pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(source_at),
                packet.begin() + static_cast<std::ptrdiff_t>(source_at + 2 * address_len));
  pseudo.push_back(0);
  pseudo.push_back(protocol);
  pseudo.push_back(static_cast<std::uint8_t>(transport.size() >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(transport.size()));
  return sum_of(transport, sum_of(pseudo)) == 0xffff;
}

// The parse result is unwrapped without a look at its error, so `text` has to be a valid address.
base::IpAddress address(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

base::Bytes ipv4_packet(std::uint8_t protocol, std::string_view source,
                        std::string_view destination, const base::Bytes& transport,
                        std::uint16_t fragment) {
  base::Bytes out(20, 0);
  // Version 4 and a header of 5 words of 4 bytes.
  out[0] = 0x45;
  put_u16(out, 2, static_cast<std::uint16_t>(20 + transport.size()));
  put_u16(out, 6, fragment);
  out[8] = 64;
  out[9] = protocol;
  put_address(out, 12, source);
  put_address(out, 16, destination);
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

base::Bytes ipv6_packet(std::uint8_t next_header, std::string_view source,
                        std::string_view destination, const base::Bytes& transport) {
  base::Bytes out(40, 0);
  out[0] = 0x60;
  // The IPv6 length leaves out the 40-byte header, where the IPv4 total length counts its 20
  // bytes: a 20-byte segment gives 20 here and 40 there.
  put_u16(out, 4, static_cast<std::uint16_t>(transport.size()));
  out[6] = next_header;
  out[7] = 64;
  put_address(out, 8, source);
  put_address(out, 24, destination);
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

base::Bytes tcp_segment(std::uint16_t source_port, std::uint16_t destination_port,
                        std::uint8_t flags, std::uint8_t data_offset) {
  base::Bytes out(20, 0);
  put_u16(out, 0, source_port);
  put_u16(out, 2, destination_port);
  out[12] = data_offset;
  out[13] = flags;
  return out;
}

base::Bytes udp_datagram(std::uint16_t source_port, std::uint16_t destination_port,
                         base::ByteView payload) {
  base::Bytes out(8, 0);
  put_u16(out, 0, source_port);
  put_u16(out, 2, destination_port);
  // The UDP length includes its own header, so 3 bytes of payload give 11.
  put_u16(out, 4, static_cast<std::uint16_t>(8 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Bytes icmp_message(std::uint8_t type, std::uint16_t identifier, const base::Bytes& rest) {
  base::Bytes out(8, 0);
  out[0] = type;
  put_u16(out, 4, identifier);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

base::Bytes tcp_packet(std::string_view source, std::uint16_t source_port,
                       std::string_view destination, std::uint16_t destination_port,
                       std::uint8_t flags) {
  const base::Bytes segment = tcp_segment(source_port, destination_port, flags);
  return address(source).is_v4() ? ipv4_packet(6, source, destination, segment)
                                 : ipv6_packet(6, source, destination, segment);
}

base::Bytes udp_packet(std::string_view source, std::uint16_t source_port,
                       std::string_view destination, std::uint16_t destination_port) {
  const base::Bytes datagram = udp_datagram(source_port, destination_port);
  return address(source).is_v4() ? ipv4_packet(17, source, destination, datagram)
                                 : ipv6_packet(17, source, destination, datagram);
}

base::Bytes echo_packet(std::string_view source, std::string_view destination,
                        std::uint16_t identifier, bool request) {
  if (address(source).is_v4()) {
    // Request and reply are types 8 and 0 in ICMP, 128 and 129 in ICMPv6.
    return ipv4_packet(1, source, destination, icmp_message(request ? 8 : 0, identifier));
  }
  return ipv6_packet(58, source, destination, icmp_message(request ? 128 : 129, identifier));
}

base::Bytes unreachable_packet(std::string_view source, std::string_view destination,
                               const base::Bytes& quoted) {
  if (address(source).is_v4()) {
    // Destination unreachable is type 3 in ICMP but 1 in ICMPv6. The identifier's bytes stay zero,
    // and the quoted packet starts at byte 8.
    return ipv4_packet(1, source, destination, icmp_message(3, 0, quoted));
  }
  return ipv6_packet(58, source, destination, icmp_message(1, 0, quoted));
}

} // namespace quorvel::ip::testing

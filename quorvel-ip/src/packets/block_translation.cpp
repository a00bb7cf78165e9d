#include "quorvel/ip/packets/block_translation.h"

#include "packets/ipv4_blocks.h"
#include "packets/packet_layout.h"

#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/base/internet_checksum.h"

namespace quorvel::ip {
namespace {

using detail::as_u32;
using detail::BLOCK_MASK;

constexpr std::size_t SOURCE_AT = 12;
constexpr std::size_t DESTINATION_AT = 16;
constexpr std::size_t HEADER_CHECKSUM_AT = 10;
// An ICMP error's quoted header begins after the outer header and the 8 bytes of ICMP header.
constexpr std::size_t QUOTED_HEADER_AT = detail::IPV4_HEADER_LEN + detail::ICMP_HEADER_LEN;
constexpr std::size_t ICMP_CHECKSUM_AT = detail::IPV4_HEADER_LEN + 2;
constexpr std::size_t TCP_CHECKSUM_OFFSET = 16;
constexpr std::size_t UDP_CHECKSUM_OFFSET = 6;

struct Blocks {
  std::uint32_t from;
  std::uint32_t to;
};

// The address at `at` moved into the to block when it lies in the from block. Gives the
// checksum difference of the change as a one's-complement sum (0 when nothing changed).
std::uint32_t move_address(std::span<std::uint8_t> bytes, std::size_t at, Blocks blocks) {
  const std::uint32_t old_address = detail::read_u32(bytes, at);
  if ((old_address & BLOCK_MASK) != blocks.from) {
    return 0;
  }
  const std::uint32_t new_address = blocks.to | (old_address & ~BLOCK_MASK);
  detail::write_u32(bytes.data() + at, new_address);
  // RFC 1624: take the old words out (add their complements) and add the new ones.
  std::uint32_t difference = 0;
  difference = base::add_word(difference, static_cast<std::uint16_t>(~(old_address >> 16)));
  difference = base::add_word(difference, static_cast<std::uint16_t>(~old_address));
  difference = base::add_word(difference, static_cast<std::uint16_t>(new_address >> 16));
  return base::add_word(difference, static_cast<std::uint16_t>(new_address));
}

// Moves the source and destination of the IPv4 header at `at` and computes its checksum
// again; gives the checksum difference of the two address changes.
std::uint32_t move_header(std::span<std::uint8_t> bytes, std::size_t at, Blocks blocks) {
  const std::uint32_t difference = base::add_sums(move_address(bytes, at + SOURCE_AT, blocks),
                                                  move_address(bytes, at + DESTINATION_AT, blocks));
  std::uint8_t* checksum = bytes.data() + at + HEADER_CHECKSUM_AT;
  detail::write_u16(checksum, 0);
  detail::write_u16(checksum, base::finish_checksum(
                                  base::add_words(0, bytes.subspan(at, detail::IPV4_HEADER_LEN))));
  return difference;
}

void update_checksum(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t difference,
                     std::uint8_t protocol) {
  const std::uint16_t old_checksum = detail::read_u16(bytes, at);
  if (protocol == PROTOCOL_UDP && old_checksum == 0) {
    return; // the datagram carries no checksum
  }
  std::uint16_t new_checksum =
      base::finish_checksum(base::add_word(difference, static_cast<std::uint16_t>(~old_checksum)));
  if (protocol == PROTOCOL_UDP && new_checksum == 0) {
    new_checksum = 0xffff;
  }
  detail::write_u16(bytes.data() + at, new_checksum);
}

} // namespace

void translate_ipv4_block(std::span<std::uint8_t> packet, const base::Ipv4Address& from_block,
                          const base::Ipv4Address& to_block) {
  const Blocks blocks{as_u32(from_block) & BLOCK_MASK, as_u32(to_block) & BLOCK_MASK};
  if (packet.size() < detail::IPV4_HEADER_LEN || packet[0] != 0x45 || blocks.from == blocks.to) {
    return;
  }
  if ((detail::read_u16(packet, 6) & 0x3fff) != 0 || detail::read_u16(packet, 2) != packet.size()) {
    return;
  }
  const std::uint32_t difference = move_header(packet, 0, blocks);
  const std::uint8_t protocol = packet[9];
  const std::size_t transport_len = packet.size() - detail::IPV4_HEADER_LEN;
  switch (protocol) {
  case PROTOCOL_ICMP: {
    // Only an error long enough to quote a whole header has one to rewrite.
    if (packet.size() < QUOTED_HEADER_AT + detail::IPV4_HEADER_LEN) {
      return;
    }
    const std::uint8_t type = packet[detail::IPV4_HEADER_LEN];
    if (type == detail::ICMP_UNREACHABLE || type == detail::ICMP_TIME_EXCEEDED) {
      (void)move_header(packet, QUOTED_HEADER_AT, blocks);
      // ICMPv4 covers no pseudo-header: only the quoted bytes changed its sum.
      detail::write_u16(packet.data() + ICMP_CHECKSUM_AT, 0);
      detail::write_u16(
          packet.data() + ICMP_CHECKSUM_AT,
          base::finish_checksum(base::add_words(0, packet.subspan(detail::IPV4_HEADER_LEN))));
    }
    return;
  }
  case PROTOCOL_TCP:
    if (transport_len >= TCP_CHECKSUM_OFFSET + 2) {
      update_checksum(packet, detail::IPV4_HEADER_LEN + TCP_CHECKSUM_OFFSET, difference, protocol);
    }
    return;
  case PROTOCOL_UDP:
    if (transport_len >= UDP_CHECKSUM_OFFSET + 2) {
      update_checksum(packet, detail::IPV4_HEADER_LEN + UDP_CHECKSUM_OFFSET, difference, protocol);
    }
    return;
  default:
    return; // only the IP header depends on the addresses
  }
}

base::Ipv4Address move_into_ipv4_block(const base::Ipv4Address& address,
                                       const base::Ipv4Address& from_block,
                                       const base::Ipv4Address& to_block) {
  const std::uint32_t number = as_u32(address);
  if ((number & BLOCK_MASK) != (as_u32(from_block) & BLOCK_MASK)) {
    return address;
  }
  return detail::from_u32((as_u32(to_block) & BLOCK_MASK) | (number & ~BLOCK_MASK));
}

} // namespace quorvel::ip

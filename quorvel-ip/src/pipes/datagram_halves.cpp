#include "quorvel/ip/pipes/datagram_halves.h"

#include "packets/packet_layout.h"

namespace quorvel::ip {
namespace {

base::Bytes piece(DatagramPieceKind kind, std::uint16_t split, base::ByteView bytes) {
  base::Bytes out;
  out.reserve(HALF_HEADER_LEN + bytes.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(split >> 8));
  out.push_back(static_cast<std::uint8_t>(split));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The two halves of a packet too large for one datagram, or none when a half does not fit.
PacketDatagrams halves_of(std::uint16_t& split_counter, base::ByteView packet,
                          std::size_t largest) {
  PacketDatagrams datagrams;
  const std::size_t first_len = packet.size() - packet.size() / 2;
  if (largest < first_len + HALF_HEADER_LEN) {
    return datagrams;
  }
  ++split_counter;
  datagrams.push_back(piece(DatagramPieceKind::FirstHalf, split_counter, packet.first(first_len)));
  datagrams.push_back(
      piece(DatagramPieceKind::SecondHalf, split_counter, packet.subspan(first_len)));
  return datagrams;
}

} // namespace

PacketDatagrams split_into_datagrams(std::uint16_t& split_counter, base::Bytes&& packet,
                                     std::size_t largest) {
  if (!goes_whole(packet.size(), largest)) {
    return halves_of(split_counter, packet, largest);
  }
  // Within the buffer's room this moves the packet up by a byte rather than copying it.
  packet.insert(packet.begin(), static_cast<std::uint8_t>(DatagramPieceKind::Whole));
  PacketDatagrams datagrams;
  datagrams.push_back(std::move(packet));
  return datagrams;
}

PacketDatagrams split_into_datagrams(std::uint16_t& split_counter, base::ByteView packet,
                                     std::size_t largest) {
  if (!goes_whole(packet.size(), largest)) {
    return halves_of(split_counter, packet, largest);
  }
  base::Bytes whole;
  whole.reserve(packet.size() + 1);
  whole.push_back(static_cast<std::uint8_t>(DatagramPieceKind::Whole));
  whole.insert(whole.end(), packet.begin(), packet.end());
  PacketDatagrams datagrams;
  datagrams.push_back(std::move(whole));
  return datagrams;
}

base::ByteView whole_packet_head() {
  static constexpr std::uint8_t HEAD[] = {static_cast<std::uint8_t>(DatagramPieceKind::Whole)};
  return HEAD;
}

base::Bytes packet_buffer(std::size_t length) {
  base::Bytes buffer;
  buffer.reserve(length + 1);
  buffer.resize(length);
  return buffer;
}

base::Bytes take_packet(base::Bytes& datagram, base::ByteView packet) {
  if (datagram.size() == packet.size() + 1 && packet.data() == datagram.data() + 1) {
    datagram.erase(datagram.begin());
    return std::move(datagram);
  }
  return base::Bytes(packet.begin(), packet.end());
}

std::optional<DatagramPiece> read_datagram_piece(base::ByteView datagram) {
  if (datagram.empty()) {
    return std::nullopt;
  }
  switch (datagram[0]) {
  case static_cast<std::uint8_t>(DatagramPieceKind::Whole):
    return DatagramPiece{DatagramPieceKind::Whole, 0, datagram.subspan(1)};
  case static_cast<std::uint8_t>(DatagramPieceKind::FirstHalf):
  case static_cast<std::uint8_t>(DatagramPieceKind::SecondHalf):
    if (datagram.size() < HALF_HEADER_LEN) {
      return std::nullopt;
    }
    return DatagramPiece{static_cast<DatagramPieceKind>(datagram[0]), detail::read_u16(datagram, 1),
                         datagram.subspan(HALF_HEADER_LEN)};
  default:
    return std::nullopt;
  }
}

} // namespace quorvel::ip

/*
 * Wraps a packet for sending as one whole datagram or as two halves, and reads one received
 * datagram back into its kind, split number and payload. The first byte names the kind. A half
 * also carries a big-endian 16-bit split number, equal in both halves of a packet, which ties them
 * together.
 */
#include "quorvel/ip/datagram_halves.h"

#include "packet_layout.h"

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

} // namespace

std::vector<base::Bytes> split_into_datagrams(std::uint16_t& split_counter, base::ByteView packet,
                                              std::size_t largest) {
  std::vector<base::Bytes> datagrams;
  // Strictly smaller, because the kind byte takes one of the `largest` bytes: with 1200, a packet
  // of 1199 goes whole and one of 1200 is split.
  if (packet.size() < largest) {
    base::Bytes whole;
    whole.reserve(packet.size() + 1);
    whole.push_back(static_cast<std::uint8_t>(DatagramPieceKind::Whole));
    whole.insert(whole.end(), packet.begin(), packet.end());
    datagrams.push_back(std::move(whole));
    return datagrams;
  }
  // Rounded up, so the first half is never the shorter and checking it covers both: 1301 bytes
  // give 651 and 650.
  const std::size_t first_len = packet.size() - packet.size() / 2;
  // An empty result means that even halves do not fit; the counter has not moved then.
  if (largest < first_len + HALF_HEADER_LEN) {
    return datagrams;
  }
  ++split_counter;
  datagrams.reserve(2);
  datagrams.push_back(piece(DatagramPieceKind::FirstHalf, split_counter, packet.first(first_len)));
  datagrams.push_back(
      piece(DatagramPieceKind::SecondHalf, split_counter, packet.subspan(first_len)));
  return datagrams;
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

#include "quorvel/network/engine/datagram_joiner.h"

#include "quorvel/ip/datagram_halves.h"

#include <algorithm>

namespace quorvel::network {

std::optional<base::Bytes> DatagramJoiner::take(base::ByteView datagram) {
  if (datagram.size() > MAX_LINK_PACKET + 1) {
    return std::nullopt;
  }
  std::optional<ip::DatagramPiece> piece = ip::read_datagram_piece(datagram);
  if (!piece) {
    return std::nullopt;
  }
  switch (piece->kind) {
  case ip::DatagramPieceKind::Whole:
    if (piece->bytes.empty() || piece->bytes.size() > MAX_LINK_PACKET) {
      return std::nullopt;
    }
    return base::Bytes(piece->bytes.begin(), piece->bytes.end());
  case ip::DatagramPieceKind::FirstHalf:
  case ip::DatagramPieceKind::SecondHalf:
    break;
  }
  const bool first = piece->kind == ip::DatagramPieceKind::FirstHalf;
  auto other = std::find_if(halves_.begin(), halves_.end(), [&](const Half& half) {
    return half.split == piece->split && half.first != first;
  });
  if (other == halves_.end()) {
    if (halves_.size() == MAX_WAITING_HALVES) {
      halves_.pop_front();
    }
    halves_.push_back(
        Half{first, piece->split, base::Bytes(piece->bytes.begin(), piece->bytes.end())});
    return std::nullopt;
  }
  base::Bytes packet;
  if (first) {
    packet.assign(piece->bytes.begin(), piece->bytes.end());
    packet.insert(packet.end(), other->bytes.begin(), other->bytes.end());
  } else {
    packet = other->bytes;
    packet.insert(packet.end(), piece->bytes.begin(), piece->bytes.end());
  }
  halves_.erase(other);
  if (packet.size() > MAX_LINK_PACKET) {
    return std::nullopt;
  }
  return packet;
}

} // namespace quorvel::network

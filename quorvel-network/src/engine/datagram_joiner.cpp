/*
 * Gives back link packets from datagrams that carry either a whole packet or one of its two
 * halves, keeping a half in `halves_` until the opposite half with the same split comes, in either
 * order.
 */
#include "quorvel/network/engine/datagram_joiner.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include <algorithm>

namespace quorvel::network {

std::optional<base::ByteView> DatagramJoiner::take(base::ByteView datagram) {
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
    return piece->bytes;
  case ip::DatagramPieceKind::FirstHalf:
  case ip::DatagramPieceKind::SecondHalf:
    break;
  }
  const bool first = piece->kind == ip::DatagramPieceKind::FirstHalf;
  auto other = std::find_if(halves_.begin(), halves_.end(), [&](const Half& half) {
    return half.split == piece->split && half.first != first;
  });
  if (other == halves_.end()) {
    // The oldest half goes, so halves whose partner was lost cannot fill the queue for good.
    if (halves_.size() == MAX_WAITING_HALVES) {
      halves_.pop_front();
    }
    halves_.push_back(
        Half{first, piece->split, base::Bytes(piece->bytes.begin(), piece->bytes.end())});
    return std::nullopt;
  }
  const base::ByteView front = first ? piece->bytes : base::ByteView(other->bytes);
  const base::ByteView back = first ? base::ByteView(other->bytes) : piece->bytes;
  joined_.assign(front.begin(), front.end());
  joined_.insert(joined_.end(), back.begin(), back.end());
  // Only now, because `front` or `back` views the stored half's bytes.
  halves_.erase(other);
  if (joined_.size() > MAX_LINK_PACKET) {
    return std::nullopt;
  }
  // Views `joined_`, so it holds only until the next join; a whole packet views the caller's
  // datagram instead.
  return base::ByteView(joined_);
}

} // namespace quorvel::network

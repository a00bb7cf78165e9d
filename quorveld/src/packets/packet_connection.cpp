/*
 * Carries whole IP packets over a connection whose datagrams have a size limit. On the way out,
 * packets that fit are sent whole in batches and larger ones are split; on the way in,
 * DatagramJoiner puts the halves together again. CurrentPacketConnection is a slot that its
 * holders keep while the connection inside is replaced; with the slot empty, packets are dropped.
 */
#include "quorvel/agent/packets/packet_connection.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include <utility>
#include <vector>

namespace quorvel::agent {

PacketConnection::PacketConnection(transport::Connection connection)
    : connection_(std::move(connection)) {}

void PacketConnection::send_packet(base::ByteView packet) {
  for (base::Bytes& datagram :
       ip::split_into_datagrams(split_counter_, packet, connection_.max_datagram_size())) {
    // Read before the move below empties the datagram.
    const std::size_t size = datagram.size();
    if (!connection_.send_datagram(std::move(datagram))) {
      // The rest is dropped, as a packet missing a piece cannot be joined again.
      return;
    }
    sent_ += size;
  }
}

void PacketConnection::send_packets(std::span<const base::ByteView> packets) {
  ip::in_runs_of_whole(
      packets, connection_.max_datagram_size(),
      [&](std::span<const base::ByteView> run) {
        // The buffer is kept between runs to reuse its memory. Its entries point into the caller's
        // packets, so they mean nothing after this call.
        whole_.clear();
        std::size_t bytes = 0;
        for (const base::ByteView packet : run) {
          whole_.push_back({ip::whole_packet_head(), packet});
          bytes += whole_.back().size();
        }
        if (connection_.send_datagrams(whole_)) {
          sent_ += bytes;
        }
      },
      [&](base::ByteView packet) { send_packet(packet); });
}

std::optional<std::size_t> PacketConnection::free_datagram_space() const {
  if (connection_.close_reason()) {
    return std::nullopt;
  }
  // A fixed window and not a measurement: an open connection gives the same figure however much is
  // queued.
  return PACKET_CONNECTION_WINDOW;
}

void CurrentPacketConnection::send_packet(base::ByteView packet) {
  if (connection_) {
    connection_->send_packet(packet);
  }
}

void CurrentPacketConnection::send_packets(std::span<const base::ByteView> packets) {
  if (connection_) {
    connection_->send_packets(packets);
  }
}

std::optional<std::size_t> CurrentPacketConnection::free_datagram_space() const {
  if (!connection_) {
    return std::nullopt;
  }
  return connection_->free_datagram_space();
}

void CurrentPacketConnection::set(std::shared_ptr<PacketConnection> connection) {
  connection_ = std::move(connection);
}

void CurrentPacketConnection::clear_if(const std::shared_ptr<PacketConnection>& connection) {
  // A connection that ends late must not clear the one that has since replaced it.
  if (connection_ == connection) {
    connection_.reset();
  }
}

// The view returned points into `datagram` or into this object's buffer, so it has to be used or
// copied before the next call.
std::optional<base::ByteView> DatagramJoiner::take(base::ByteView datagram) {
  const std::optional<ip::DatagramPiece> piece = ip::read_datagram_piece(datagram);
  if (!piece) {
    return std::nullopt;
  }
  switch (piece->kind) {
  case ip::DatagramPieceKind::Whole:
    return piece->bytes;
  case ip::DatagramPieceKind::FirstHalf:
    // Only one split packet is pending at a time: a new first half replaces one still waiting for
    // its second.
    split_ = piece->split;
    first_half_.assign(piece->bytes.begin(), piece->bytes.end());
    return std::nullopt;
  case ip::DatagramPieceKind::SecondHalf: {
    // An empty `split_` equals no number, so a second half arriving before its first is dropped.
    // With split 7 pending, a second half of 6 is dropped too and 7 goes on waiting.
    if (split_ != piece->split) {
      return std::nullopt;
    }
    // Cleared so that a repeated second half is not appended to the finished packet.
    split_.reset();
    // The first half's buffer becomes the packet; the next first half overwrites it.
    first_half_.insert(first_half_.end(), piece->bytes.begin(), piece->bytes.end());
    return base::ByteView(first_half_);
  }
  }
  return std::nullopt;
}

} // namespace quorvel::agent

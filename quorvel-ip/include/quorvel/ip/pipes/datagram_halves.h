#pragma once
// IP packets as datagrams of `quorvel/ip/1`, which may be smaller than a packet.
//
// Byte 0 of a datagram says which piece of a packet it carries:
//
//   0 Whole       the whole packet follows
//   1 FirstHalf   u16 big-endian split number, then the first ceil(n/2) bytes of the packet
//   2 SecondHalf  u16 big-endian split number, then the remaining floor(n/2) bytes
//
// Both halves of one packet carry the same split number, a per-connection counter increased
// (wrapping) before every packet that is split. A packet too large even for two datagrams is
// dropped. The receiving side joins the halves.

#include "quorvel/base/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace quorvel::ip {

enum class DatagramPieceKind : std::uint8_t {
  Whole = 0,
  FirstHalf = 1,
  SecondHalf = 2,
};

// Bytes a half carries in front of its part of the packet: the kind and the split number.
inline constexpr std::size_t HALF_HEADER_LEN = 3;
// The most datagrams a link's reader takes from its connection at once.
inline constexpr std::size_t DATAGRAMS_PER_READ = 64;
// Datagrams a peer link's connection queues each way. A computer's TCP sends 64 KiB at a time,
// some fifty packets that arrive together; with the transport's usual queue a few such bursts
// overflow it and the losses slow the TCP down.
inline constexpr std::size_t PEER_LINK_DATAGRAM_QUEUE = 2048;

// The one or two datagrams of a packet, in the order they are to be sent; none for a packet
// that does not fit. Held in place, so that a packet's datagrams cost no list of their own.
class PacketDatagrams {
public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  base::Bytes& operator[](std::size_t i) { return datagrams_[i]; }
  const base::Bytes& operator[](std::size_t i) const { return datagrams_[i]; }
  base::Bytes* begin() { return datagrams_.data(); }
  base::Bytes* end() { return datagrams_.data() + count_; }
  const base::Bytes* begin() const { return datagrams_.data(); }
  const base::Bytes* end() const { return datagrams_.data() + count_; }
  void push_back(base::Bytes datagram) { datagrams_[count_++] = std::move(datagram); }

private:
  std::array<base::Bytes, 2> datagrams_;
  std::size_t count_ = 0;
};

// The datagrams of `packet` for a connection whose datagrams hold at most `largest` bytes:
// one when the packet is shorter than `largest`, two when each half fits, none otherwise.
// `split_counter` is the connection's, kept by the caller under the connection's lock; the
// datagrams are to be sent in order. A whole packet's datagram is the packet's own buffer with
// the kind in front: no new buffer when it has a byte of room (see `packet_buffer`).
PacketDatagrams split_into_datagrams(std::uint16_t& split_counter, base::Bytes&& packet,
                                     std::size_t largest);
// The same for a packet the caller keeps: its bytes are copied.
PacketDatagrams split_into_datagrams(std::uint16_t& split_counter, base::ByteView packet,
                                     std::size_t largest);

// Whether a packet of `length` bytes goes whole in a datagram of at most `largest` bytes.
inline bool goes_whole(std::size_t length, std::size_t largest) {
  return length < largest;
}
// What a whole packet's datagram carries in front of the packet: its kind. A sender that gives
// the transport a datagram in two parts sends this, then the packet, and copies neither first.
base::ByteView whole_packet_head();

// Goes through a run of packets for datagrams of at most `largest` bytes, in their order: the
// packets that go whole reach `whole_run` as runs (a span of `packets` each), and each one that
// goes as halves reaches `halves` in its place, after the run before it.
template <class Packet, class WholeRun, class Halves>
void in_runs_of_whole(std::span<Packet> packets, std::size_t largest, WholeRun&& whole_run,
                      Halves&& halves) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (goes_whole(packets[i].size(), largest)) {
      continue;
    }
    if (start < i) {
      whole_run(packets.subspan(start, i - start));
    }
    halves(packets[i]);
    start = i + 1;
  }
  if (start < packets.size()) {
    whole_run(packets.subspan(start));
  }
}

// A buffer for a packet of `length` bytes that will likely leave as a datagram: a byte more
// room than it holds, for the datagram's kind.
base::Bytes packet_buffer(std::size_t length);

// One received datagram as read: its kind, its split number (0 for a whole packet) and the
// bytes of the packet it carries, a view into the datagram.
struct DatagramPiece {
  DatagramPieceKind kind = DatagramPieceKind::Whole;
  std::uint16_t split = 0;
  base::ByteView bytes;
};

// Reads one datagram; nothing for an empty one, an unknown kind or a half without its split
// number.
std::optional<DatagramPiece> read_datagram_piece(base::ByteView datagram);

// The packet that `datagram` completed, as bytes of its own: `packet` is the joiner's answer, a
// view into the datagram or into the joiner's buffer. A whole packet takes over the datagram's
// buffer, without its kind in front, and leaves the datagram empty; one joined from halves is
// copied, so that the joiner keeps its buffer.
base::Bytes take_packet(base::Bytes& datagram, base::ByteView packet);

} // namespace quorvel::ip

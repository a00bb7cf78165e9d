#pragma once
// Outgoing packets of one strand run, grouped for the kernel.
//
// Connections write their packets straight into the batch's memory. Consecutive packets for
// the same way and of the same size (the last of a group may be shorter) become one send
// entry that the kernel cuts up, where the way's sender can; `flush` hands the entries to
// their senders in batches, whatever kind of sender each way has.

#include "paths/way.h"

#include "quorvel/sys/udp_socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::transport::detail {

// Whether a packet may join the previous one's send entry.
enum class Grouping {
  // It goes out as a datagram of its own (a close or Retry answer, a copy for another way).
  Alone,
  // It may join when it goes the same way, the way's sender segments and the sizes allow.
  MayJoin,
};

class PacketBatch {
public:
  // At most this many bytes in one grouped entry, below the 65507 bytes of a UDP datagram.
  static constexpr std::size_t MAX_GROUP_BYTES = 64000;

  explicit PacketBatch(std::size_t capacity = 2 << 20);

  // How many packets of `packet_size` bytes one grouped entry holds at most.
  static constexpr std::size_t group_packets(std::size_t packet_size) {
    return std::min(sys::UdpSocket::MAX_SEGMENTS, MAX_GROUP_BYTES / packet_size);
  }

  // Room for a packet of up to `max` bytes, or an empty span when the batch is full.
  std::span<std::uint8_t> reserve(std::size_t max);
  // The packet just written into the last reservation, `length` bytes, for `way`.
  void commit(const Way& way, std::size_t length, Grouping grouping);
  // Adds a copy of `packet`; false when the batch is full.
  bool add(const Way& way, base::ByteView packet, Grouping grouping);

  bool empty() const { return next_ == entries_.size(); }
  std::size_t pending_entries() const { return entries_.size() - next_; }

  // Sends what it can. Returns a sender that would block (the rest waits in the batch), or
  // null once everything went out or was dropped. A packet that a sender refuses
  // (unreachable, firewalled) is dropped, as the network would.
  WaySender* flush();

private:
  struct Entry {
    Way way;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t segment = 0;
    std::size_t count = 0;
    bool open = true; // more equal packets may join
  };
  void reset_if_done();

  std::unique_ptr<std::uint8_t[]> memory_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  std::vector<sys::OutgoingDatagram> scratch_;
};

} // namespace quorvel::transport::detail

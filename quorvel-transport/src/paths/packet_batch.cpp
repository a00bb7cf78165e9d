/*
 * Collects outgoing packets in one block of memory and sends them in order. A caller reserves
 * room, writes a packet and commits it, or lets add do all three; commit extends the last entry or
 * opens a new one. Entries before next_ are finished, and those from next_ on wait for flush,
 * which passes runs of entries with the same sender to that sender. Offsets stay valid because the
 * memory is reused only once every entry is finished.
 */
#include "paths/packet_batch.h"

#include "quorvel/sys/udp_socket.h"

#include <algorithm>
#include <cstring>

namespace quorvel::transport::detail {

// Not zero-filled: only the pages that packets are written to become resident, so an endpoint
// that sends little holds little of its batch.
PacketBatch::PacketBatch(std::size_t capacity)
    : memory_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

std::span<std::uint8_t> PacketBatch::reserve(std::size_t max) {
  // used_ moves only in commit, so a second reserve before it returns the same bytes.
  if (used_ + max > capacity_) {
    return {};
  }
  return {memory_.get() + used_, max};
}

void PacketBatch::commit(const Way& way, std::size_t length, Grouping grouping) {
  const bool group = grouping == Grouping::MayJoin;
  if (next_ < entries_.size() && group) {
    Entry& last = entries_.back();
    // With segment 1200, packets of 1200, 1200 and 500 bytes become one entry of length 2900 and
    // count 3, which the short piece then closes.
    bool joins = last.open && last.way == way && last.offset + last.length == used_ &&
                 length <= last.segment && last.count < sys::UdpSocket::MAX_SEGMENTS &&
                 last.length + length <= MAX_GROUP_BYTES;
    if (joins) {
      last.length += length;
      ++last.count;
      // A shorter packet ends its group: only the last piece may be short.
      last.open = length == last.segment;
      used_ += length;
      return;
    }
  }
  entries_.push_back(
      Entry{way, used_, length, length, 1, group && way.sender->supports_segmentation()});
  used_ += length;
}

bool PacketBatch::add(const Way& way, base::ByteView packet, Grouping grouping) {
  auto room = reserve(packet.size());
  if (room.empty() && !packet.empty()) {
    return false;
  }
  std::memcpy(room.data(), packet.data(), packet.size());
  commit(way, packet.size(), grouping);
  return true;
}

void PacketBatch::reset_if_done() {
  if (next_ == entries_.size()) {
    entries_.clear();
    next_ = 0;
    used_ = 0;
  }
}

WaySender* PacketBatch::flush() {
  while (next_ < entries_.size()) {
    WaySender* sender = entries_[next_].way.sender;
    scratch_.clear();
    for (std::size_t i = next_;
         i < entries_.size() && entries_[i].way.sender == sender && scratch_.size() < 64; ++i) {
      // A segment of 0 marks a datagram that is not to be cut up.
      const Entry& entry = entries_[i];
      scratch_.push_back(
          sys::OutgoingDatagram{entry.way.remote,
                                {memory_.get() + entry.offset, entry.length},
                                static_cast<std::uint16_t>(entry.count > 1 ? entry.segment : 0)});
    }
    auto sent = sender->send(scratch_);
    if (sent) {
      next_ += *sent;
      continue;
    }
    if (sent.error().is(base::ErrorKind::WouldBlock)) {
      return sender;
    }
    if (sent.error().is(base::ErrorKind::Unsupported) && entries_[next_].count > 1) {
      // The device refused a grouped send: split this entry into single packets.
      Entry whole = entries_[next_];
      // An entry of 2900 bytes with segment 1200 becomes pieces of 1200, 1200 and 500. Their count
      // is 1, so they cannot come back to this branch, and they keep the entry's place in the
      // order.
      std::vector<Entry> singles;
      for (std::size_t at = 0; at < whole.length; at += whole.segment) {
        singles.push_back(Entry{whole.way, whole.offset + at,
                                std::min(whole.segment, whole.length - at), whole.segment, 1,
                                false});
      }
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(next_));
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(next_), singles.begin(),
                      singles.end());
      continue;
    }
    ++next_; // this packet is lost, as on a network that refuses it
  }
  reset_if_done();
  return nullptr;
}

} // namespace quorvel::transport::detail

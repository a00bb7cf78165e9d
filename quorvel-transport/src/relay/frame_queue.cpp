/*
 * Collects encoded frames from many senders into shared memory blocks and passes them on in bulk
 * to a single writer. Pushes check the limits, append and count under one mutex; the writer
 * repeats wait_frames, take, its stream write and recycle, as RelayClientCore::write_loop does.
 * Both counters cover only what has not been taken yet, so a batch being written no longer uses up
 * the limits. The bells carry no state: whoever wakes checks the counters and closed_ again under
 * the mutex.
 */
#include "relay/frame_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorvel::transport::detail {

namespace asio = boost::asio;

FrameQueue::FrameQueue(asio::any_io_executor executor, std::size_t max_frames,
                       std::size_t max_bytes)
    : max_frames_(max_frames), max_bytes_(max_bytes), frames_bell_(executor, 1),
      room_bell_(executor, 1) {}

bool FrameQueue::fits(std::size_t frames, std::size_t size, Priority priority) const {
  std::size_t frame_limit = max_frames_;
  std::size_t byte_limit = max_bytes_;
  // With max_frames_ at 100, packets stop at 100 queued frames while control frames get in up to
  // 164, and with 64 KiB more bytes.
  if (priority == Priority::Control) {
    frame_limit += CONTROL_ALLOWANCE;
    byte_limit += CONTROL_ALLOWANCE * 1024;
  }
  return !closed_ && frames_ + frames <= frame_limit && bytes_ + size <= byte_limit;
}

// The reference holds only until the next call, which may grow blocks_ and move its elements.
base::Bytes& FrameQueue::block_for(std::size_t size) {
  // Only the last block is tried: filling a gap in an earlier one would put this frame ahead of
  // frames queued before it.
  if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= size) {
    return blocks_.back();
  }
  base::Bytes block;
  if (!spares_.empty() && spares_.back().capacity() >= size) {
    block = std::move(spares_.back());
    spares_.pop_back();
  } else {
    block.reserve(std::max(size, BLOCK_BYTES));
  }
  return blocks_.emplace_back(std::move(block));
}

void FrameQueue::append_packet(RelayFrameType type, const EndpointId& id, base::ByteView packet) {
  base::Bytes& block = block_for(RELAY_FRAME_HEADER_LEN + EndpointId::SIZE + packet.size());
  // The block has room, so the encoding appends without moving it.
  if (type == RelayFrameType::SendPacket) {
    (void)encode_relay_frame(SendPacketFrame{id, packet}, block);
  } else {
    (void)encode_relay_frame(RecvPacketFrame{id, packet}, block);
  }
}

bool FrameQueue::count_frames(std::size_t frames, std::size_t size) {
  // Read before the addition, so that only the step from an empty queue asks for a ring.
  const bool first = frames_ == 0;
  bytes_ += size;
  frames_ += frames;
  // The writer was rung for the first ones and takes all.
  return first;
}

bool FrameQueue::push(base::ByteView frame, Priority priority) {
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    if (!fits(1, frame.size(), priority)) {
      return false;
    }
    base::Bytes& block = block_for(frame.size());
    block.insert(block.end(), frame.begin(), frame.end());
    ring = count_frames(1, frame.size());
  }
  if (ring) {
    frames_bell_.try_send(boost::system::error_code());
  }
  return true;
}

bool FrameQueue::push_packet(RelayFrameType type, const EndpointId& id, base::ByteView packet) {
  // A segment as long as the packet gives a count of 1; the minimum of 1 keeps an empty packet
  // from dividing by zero.
  return push_packets(type, id, packet, std::max<std::size_t>(packet.size(), 1));
}

bool FrameQueue::push_packets(RelayFrameType type, const EndpointId& id, base::ByteView packets,
                              std::size_t segment) {
  // Rounds up: 2500 bytes in segments of 1200 give 3 frames, the last of 100 bytes. No bytes at
  // all still give one empty frame.
  const std::size_t count = std::max<std::size_t>((packets.size() + segment - 1) / segment, 1);
  const std::size_t size = count * (RELAY_FRAME_HEADER_LEN + EndpointId::SIZE) + packets.size();
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    // A group over the limits still enters an empty, open queue, since no later take could make
    // more room for it. A single packet keeps to the limits even then.
    if (!fits(count, size, Priority::Packet) && (count == 1 || frames_ > 0 || closed_)) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      append_packet(
          type, id,
          packets.subspan(i * segment).first(std::min(segment, packets.size() - i * segment)));
    }
    ring = count_frames(count, size);
  }
  if (ring) {
    frames_bell_.try_send(boost::system::error_code());
  }
  return true;
}

bool FrameQueue::push_unsent(RelayFrameType type, const EndpointId& id, base::ByteView packets,
                             std::size_t segment, std::size_t written) {
  const std::size_t count = std::max<std::size_t>((packets.size() + segment - 1) / segment, 1);
  std::size_t frames = 0;
  std::size_t size = 0;
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      base::ByteView packet =
          packets.subspan(i * segment).first(std::min(segment, packets.size() - i * segment));
      const std::size_t length = RELAY_PACKET_HEAD_LEN + packet.size();
      // `written` shrinks by each frame that went out whole, until it is the offset within the
      // first unfinished one.
      if (written >= length) {
        written -= length; // out already
        continue;
      }
      if (written == 0) {
        append_packet(type, id, packet);
      } else {
        // The write stopped within this frame: its rest goes first.
        const RelayPacketHead head = relay_packet_head(type, id, packet.size());
        // For a 100-byte packet with `written` at the head's length plus 40, the head is skipped
        // and the last 60 bytes are queued.
        base::Bytes& block = block_for(length - written);
        if (written < head.size()) {
          block.insert(block.end(), head.begin() + static_cast<std::ptrdiff_t>(written),
                       head.end());
          block.insert(block.end(), packet.begin(), packet.end());
        } else {
          block.insert(block.end(),
                       packet.begin() + static_cast<std::ptrdiff_t>(written - head.size()),
                       packet.end());
        }
        written = 0;
      }
      ++frames;
      // A partly written frame counts with its full length, though fewer bytes are stored; take
      // sets the count back to 0.
      size += length;
    }
    // Without this check, a fully written group would ring the writer of an empty queue for
    // nothing.
    if (frames > 0) {
      ring = count_frames(frames, size);
    }
  }
  if (ring) {
    frames_bell_.try_send(boost::system::error_code());
  }
  return true;
}

bool FrameQueue::empty() const {
  std::lock_guard lock(mu_);
  return frames_ == 0;
}

bool FrameQueue::has_room(std::size_t size) const {
  std::lock_guard lock(mu_);
  return !closed_ && frames_ < max_frames_ && bytes_ + size <= max_bytes_;
}

void FrameQueue::take(std::vector<base::Bytes>& out) {
  {
    std::lock_guard lock(mu_);
    if (frames_ == 0) {
      return;
    }
    if (out.empty()) {
      // The swap also hands the emptied vector of the last round back to blocks_, so its storage
      // serves again.
      out.swap(blocks_);
    } else {
      for (auto& block : blocks_) {
        out.push_back(std::move(block));
      }
      blocks_.clear();
    }
    frames_ = 0;
    bytes_ = 0;
  }
  room_bell_.try_send(boost::system::error_code());
}

void FrameQueue::recycle(std::vector<base::Bytes>& blocks) {
  {
    std::lock_guard lock(mu_);
    // Kept only while more is queued: an idle session holds no block.
    if (frames_ > 0) {
      for (auto& block : blocks) {
        if (spares_.size() == MAX_SPARES) {
          break;
        }
        // Larger blocks, made for a single big frame, are freed instead. Every spare thus has room
        // for any frame of up to BLOCK_BYTES.
        if (block.capacity() == BLOCK_BYTES) {
          block.clear();
          spares_.push_back(std::move(block));
        }
      }
    }
  }
  // Frees the blocks not kept, outside the lock, and leaves the vector empty so that the next take
  // can swap.
  blocks.clear();
}

asio::awaitable<bool> FrameQueue::wait_frames() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Checked before closed_, so that frames queued ahead of close, such as the Close frame, are
      // still written.
      if (frames_ > 0) {
        co_return true;
      }
      if (closed_) {
        co_return false;
      }
    }
    // A ring sent after the unlock above waits in the bell's one slot and is not lost. A ring left
    // over from frames already taken only costs another check.
    auto [error] = co_await frames_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::experimental::error::channel_closed) {
      co_return false; // cancelled
    }
  }
}

asio::awaitable<bool> FrameQueue::wait_room(std::size_t frames, std::size_t size) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        co_return false;
      }
      // An empty queue counts as room even for a request above the limits: nothing would be left
      // to take, so no later ring would end the wait.
      if (frames_ == 0 || (frames_ + frames <= max_frames_ && bytes_ + size <= max_bytes_)) {
        co_return true;
      }
    }
    auto [error] = co_await room_bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::experimental::error::channel_closed) {
      co_return false;
    }
  }
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  // Both sides are woken: a waiting writer sees that nothing more will come, and a sender waiting
  // for room gets false.
  frames_bell_.try_send(boost::system::error_code());
  room_bell_.try_send(boost::system::error_code());
}

bool FrameQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

} // namespace quorvel::transport::detail

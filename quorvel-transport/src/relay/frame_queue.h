#pragma once
// The bounded queue of encoded frames waiting to be written to one relay stream.
//
// Any thread may push (the relay's sessions forward into each other's queues); one writer
// task takes everything queued at once and writes it in one gather write. Frames are encoded
// back to back into blocks of a few packets' worth, so that a busy session allocates a block
// now and then rather than a buffer per packet, and a write hands the kernel (or TLS) a few
// large pieces rather than one per packet. A push that would pass the frame or byte limit is
// refused, so a reader that falls behind loses its own packets and never makes the pusher
// wait. Control frames (Close, Pong, PeerGone, KeepAlive) pass a small extra allowance, so
// that they still get through a queue full of packets.

#include "quorvel/transport/relay/relay_frames.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quorvel::transport::detail {

// `frame` encoded for a queue. Only for frames this side makes, which always fit the frame
// limits, so the encoding cannot fail.
inline base::Bytes encode_own_frame(const RelayFrame& frame) {
  base::Bytes out;
  (void)encode_relay_frame(frame, out);
  return out;
}

class FrameQueue {
public:
  enum class Priority { Packet, Control };

  FrameQueue(boost::asio::any_io_executor executor, std::size_t max_frames, std::size_t max_bytes);

  // Room a block is made with; a larger frame gets a block of its own size.
  static constexpr std::size_t BLOCK_BYTES = 16 * 1024;

  // Queues a copy of the encoded `frame`. False when it does not fit or the queue is closed;
  // the frame is dropped.
  bool push(base::ByteView frame, Priority priority = Priority::Packet);
  // Queues a packet frame (SendPacket or RecvPacket) of `packet` to or from `id`, encoded in
  // place; as `push` otherwise. The packet must fit a frame (MAX_RELAY_PACKET_LEN).
  bool push_packet(RelayFrameType type, const EndpointId& id, base::ByteView packet);
  // Queues the packets that `packets` holds back to back, each `segment` bytes but the last
  // (which may be shorter), as packet frames to or from `id`: all of them under one lock, or
  // none when they do not all fit. Into an empty queue they always go, so that packets more
  // than the limits allow at once still get out. `segment` must be at least 1 and fit a frame.
  bool push_packets(RelayFrameType type, const EndpointId& id, base::ByteView packets,
                    std::size_t segment);
  // Queues what is left of the packet frames of `packets` (as `push_packets` makes them) after
  // their first `written` bytes went to the stream by another way: the rest of the frame the
  // write stopped in, then the whole ones. Taken past the limits, as the stream must not stop
  // within a frame; false only when the queue is closed.
  bool push_unsent(RelayFrameType type, const EndpointId& id, base::ByteView packets,
                   std::size_t segment, std::size_t written);
  // Whether a packet of `size` bytes would fit now.
  bool has_room(std::size_t size) const;
  // Whether nothing is queued.
  bool empty() const;

  // Moves every queued frame to the end of `out`, in blocks of whole frames back to back.
  void take(std::vector<base::Bytes>& out);
  // Hands back blocks that `take` gave and that are written, so that a busy queue reuses
  // their memory; clears `blocks`.
  void recycle(std::vector<base::Bytes>& blocks);
  // Completes when frames are queued (true), or the queue is closed and empty (false).
  boost::asio::awaitable<bool> wait_frames();
  // Completes when `frames` packets of `size` bytes in all fit, or the queue is empty (true),
  // or the queue is closed (false).
  boost::asio::awaitable<bool> wait_room(std::size_t frames, std::size_t size);

  // Later pushes fail; frames already queued stay for the writer. Idempotent.
  void close();
  bool is_closed() const;

private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  static constexpr std::size_t CONTROL_ALLOWANCE = 64;
  // Written blocks a busy queue keeps for the next ones: a bulk stream's write takes several
  // blocks at once, and each one freed went back to the system and came again as fresh pages
  // to fault in.
  static constexpr std::size_t MAX_SPARES = 8;

  // Whether `frames` frames of `size` bytes in all fit the limits of `priority`. Under mu_.
  bool fits(std::size_t frames, std::size_t size, Priority priority) const;
  // Appends a packet frame, known to fit. Under mu_.
  void append_packet(RelayFrameType type, const EndpointId& id, base::ByteView packet);
  // The block the next frame of `size` bytes is appended to, with room for it. Under mu_.
  base::Bytes& block_for(std::size_t size);
  // Counts frames just appended. Under mu_; true when they are the first since the writer
  // took, so that it needs ringing once the lock is released.
  bool count_frames(std::size_t frames, std::size_t size);

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  // Rung when frames arrive or the queue closes; one pending ring is enough.
  Bell frames_bell_;
  // Rung when the writer took frames out.
  Bell room_bell_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<base::Bytes> blocks_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  // Written blocks kept for the next ones while the queue is busy; none otherwise.
  std::vector<base::Bytes> spares_;
  bool closed_ = false;
};

} // namespace quorvel::transport::detail

#pragma once
// The state of one QUIC stream, owned by its connection on the endpoint's strand.
//
// Receive side: bytes the QUIC library delivered, in order, go straight into a waiting
// read's buffers or wait in `received_` until the application reads them; only then does
// credit go back to the peer, so the buffer never holds more than the window we granted. Send side:
// the application's bytes wait in `sent_` from the write until the peer acknowledges them, as the
// library does not copy them; `handed_` marks how far the library has been given them.

#include "buffers/block_buffer.h"
#include "operations/parked_op.h"

#include "quorvel/transport/endpoint/stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::transport::detail {

class ConnectionCore;
class ConnectionRef;

class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
  StreamCore(ConnectionCore& connection, std::int64_t id, std::size_t send_capacity);

  std::int64_t id() const { return id_; }
  bool is_bidi() const;
  bool is_local() const;
  ConnectionCore& connection() const { return connection_; }

  // From the application, on the strand.
  void start_read(IoHandler handler, BufferList<boost::asio::mutable_buffer> buffers,
                  WhenEmpty when_empty = WhenEmpty::Wait);
  void start_write(IoHandler handler, BufferList<boost::asio::const_buffer> buffers,
                   AfterWrite after = AfterWrite::StayOpen, WhenFull when_full = WhenFull::Wait);
  // Takes what the send buffer has room for now of `bytes`, sharing them rather than copying,
  // and returns the count; takes nothing and sets `failed` where `start_write` would refuse,
  // with Busy while a write of the application still waits (these bytes would pass its rest).
  std::size_t write_now_shared(const std::shared_ptr<const base::Bytes>& bytes,
                               boost::system::error_code& failed);
  base::Result<void> finish();
  // Completes without an error once every byte written so far is acknowledged (bytes stay in
  // `sent_` until then), else with the failure that means they never will be: the stream was
  // reset, the peer asked to stop, the connection closed. One wait at a time.
  void start_acknowledged_wait(IoHandler handler);
  void reset(std::uint64_t code);
  void stop(std::uint64_t code);
  void on_send_half_dropped();
  void on_recv_half_dropped();

  // From the QUIC library's callbacks.
  void on_data(base::ByteView data, bool fin);
  void on_acked(std::uint64_t offset, std::uint64_t length);
  void on_peer_reset(std::uint64_t code);
  // The library will send no more on this stream although we did not reset it: the peer
  // asked us to stop (its code arrives with the stream's close, if at all).
  void on_send_shut(std::optional<std::uint64_t> code);
  void on_flow_credit() { blocked_ = false; }
  // The library closed the stream, with the application error code of a reset if any.
  void on_quic_closed(std::optional<std::uint64_t> code);
  void on_connection_closed();

  // For the connection's write loop.
  bool has_data_to_send() const;
  bool is_blocked() const { return blocked_; }
  void set_blocked() { blocked_ = true; }
  // Pieces of the bytes not yet handed to the library, and whether FIN follows them.
  std::size_t unsent_pieces(std::span<ngtcp2_vec> out) const;
  bool fin_follows(std::size_t bytes) const;
  void on_handed(std::size_t bytes, bool with_fin);
  bool in_send_queue = false;
  // A parked read or write can go on; the connection fills it once the packets in hand are
  // read (see ConnectionCore::refill_later).
  void refill();
  bool refill_due = false;

  // Set on the strand before the failure that reports them; read by the handles after.
  std::atomic<bool> has_reset_code{false};
  std::atomic<std::uint64_t> reset_code{0};
  std::atomic<bool> has_stop_code{false};
  std::atomic<std::uint64_t> stop_code{0};

private:
  void fill_parked_read();
  // A parked read ends without its bytes: the peer gets its credit back for them.
  void drop_read_filled();
  // A cancelled read's bytes go back to the front of `received_`.
  void unfill_parked_read();
  void fill_parked_write();
  // Why a write cannot start now; none when it can.
  boost::system::error_code write_refusal() const;
  // Queues the FIN after a write that was to end the side and whose bytes were all taken.
  void finish_after_write(AfterWrite after, std::size_t taken, std::size_t offered);
  // The outcome of an acknowledged wait, once there is one.
  std::optional<boost::system::error_code> acknowledged_outcome() const;
  void fill_parked_acknowledged();
  void refill_later();
  void give_credit(std::size_t bytes);
  std::size_t send_room() const;

  ConnectionCore& connection_;
  std::int64_t id_;
  bool local_;
  std::size_t send_capacity_;

  // Receive side.
  BlockBuffer received_;
  bool fin_received_ = false;
  bool peer_reset_ = false;
  bool read_stopped_ = false;
  ParkedOp<void(boost::system::error_code, std::size_t)> read_op_;
  BufferList<boost::asio::mutable_buffer> read_buffers_;
  // Bytes the library delivered straight into a parked read's buffers; they are credited to
  // the peer when the read completes.
  std::size_t read_filled_ = 0;

  // Send side.
  BlockBuffer sent_;
  std::uint64_t handed_ = 0;
  bool fin_queued_ = false;
  bool fin_handed_ = false;
  bool write_reset_ = false;
  bool peer_stopped_ = false;
  bool blocked_ = false;
  ParkedOp<void(boost::system::error_code, std::size_t)> write_op_;
  BufferList<boost::asio::const_buffer> write_buffers_;
  AfterWrite write_after_ = AfterWrite::StayOpen;
  ParkedOp<void(boost::system::error_code, std::size_t)> acknowledged_op_;

  bool quic_closed_ = false;
  bool connection_closed_ = false;
};

// A handle's share of a stream side: keeps the connection and the stream alive, and tells
// the stream when the last handle of that side is gone.
class SendHalf {
public:
  SendHalf(std::shared_ptr<ConnectionRef> connection, std::shared_ptr<StreamCore> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  ~SendHalf();
  SendHalf(const SendHalf&) = delete;
  SendHalf& operator=(const SendHalf&) = delete;

  const std::shared_ptr<StreamCore>& stream() const { return stream_; }
  const std::shared_ptr<ConnectionRef>& connection() const { return connection_; }

private:
  std::shared_ptr<ConnectionRef> connection_;
  std::shared_ptr<StreamCore> stream_;
};

class RecvHalf {
public:
  RecvHalf(std::shared_ptr<ConnectionRef> connection, std::shared_ptr<StreamCore> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  ~RecvHalf();
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;

  const std::shared_ptr<StreamCore>& stream() const { return stream_; }
  const std::shared_ptr<ConnectionRef>& connection() const { return connection_; }

private:
  std::shared_ptr<ConnectionRef> connection_;
  std::shared_ptr<StreamCore> stream_;
};

} // namespace quorvel::transport::detail

/*
 * Moves one stream's bytes between the QUIC library and the application, and decides how each
 * operation ends. An operation first tries to complete from the state at hand and otherwise parks
 * its handler; arriving data and acknowledgements complete it later through `refill`, while
 * failures end it directly. Reading returns flow credit to the peer, and writing appends to
 * `sent_` and tells the connection there is something to send. Ends are kept as flags, and the
 * order in which they are tested decides which outcome is reported. Apart from the atomic codes
 * nothing here is synchronized, so calls must come on the connection's strand.
 */
#include "endpoint/stream_core.h"

#include "endpoint/connection_core.h"
#include "endpoint/endpoint_core.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace quorvel::transport::detail {
namespace {
using boost::system::error_code;

// Copies from `buffer` into the buffers, front first, and returns the count.
std::size_t copy_out(BlockBuffer& buffer, std::span<const boost::asio::mutable_buffer> out) {
  std::size_t total = 0;
  for (const auto& piece : out) {
    std::size_t n = buffer.take({static_cast<std::uint8_t*>(piece.data()), piece.size()});
    total += n;
    if (n < piece.size()) {
      break;
    }
  }
  return total;
}

// Copies `data` into the buffers from `offset` on, as far as they reach; returns the count.
std::size_t copy_into(std::span<const boost::asio::mutable_buffer> out, std::size_t offset,
                      base::ByteView data) {
  std::size_t total = 0;
  for (const auto& piece : out) {
    if (data.size() == total) {
      break;
    }
    // Skips pieces that are filled already, and empty ones. With pieces of 4 and 6 bytes and an
    // offset of 5, the first is passed, the offset becomes 1, and 3 bytes of data land at
    // positions 1 to 3 of the second.
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    std::size_t n = std::min(piece.size() - offset, data.size() - total);
    std::memcpy(static_cast<std::uint8_t*>(piece.data()) + offset, data.data() + total, n);
    total += n;
    offset = 0;
  }
  return total;
}

std::size_t copy_in(BlockBuffer& buffer, std::span<const boost::asio::const_buffer> in,
                    std::size_t room) {
  std::size_t total = 0;
  for (const auto& piece : in) {
    // Bounded by what is left of `room`, so the subtraction cannot wrap. A room of 5 and pieces of
    // 3 and 4 bytes take 3, then 2.
    std::size_t n = std::min(room - total, piece.size());
    buffer.append({static_cast<const std::uint8_t*>(piece.data()), n});
    total += n;
    if (total == room) {
      break;
    }
  }
  return total;
}
} // namespace

// Id 1 has bit 0 set, so it is local on the server and remote on a client; id 4 is the other way
// round. The connection is held by reference and must outlive the stream's use of it.
StreamCore::StreamCore(ConnectionCore& connection, std::int64_t id, std::size_t send_capacity)
    : connection_(connection), id_(id),
      // Bit 0 of a stream id says who opened it: 0 the client, 1 the server.
      local_(((id & 1) == 1) == (connection.side() == Side::Server)), send_capacity_(send_capacity),
      received_(&connection.endpoint().block_pool()), sent_(&connection.endpoint().block_pool()) {}

bool StreamCore::is_bidi() const {
  // Bit 1 of a QUIC stream id marks one-way streams: 0, 1 and 4 are bidirectional, 2 and 3 are
  // not.
  return (id_ & 2) == 0;
}

bool StreamCore::is_local() const {
  return local_;
}

// Received bytes count against the stream's window and the connection's. Once the library has
// closed the stream only the connection's is left to extend. The write is scheduled so that the
// new limits reach the peer.
void StreamCore::give_credit(std::size_t bytes) {
  ngtcp2_conn* quic = connection_.quic();
  if (bytes == 0 || quic == nullptr) {
    return;
  }
  if (!quic_closed_) {
    (void)ngtcp2_conn_extend_max_stream_offset(quic, id_, bytes);
  }
  ngtcp2_conn_extend_max_offset(quic, bytes);
  connection_.schedule_write();
}

void StreamCore::start_read(IoHandler handler, BufferList<boost::asio::mutable_buffer> buffers,
                            WhenEmpty when_empty) {
  auto strand = connection_.strand();
  if (read_op_.is_parked()) {
    complete_now(std::move(handler), strand, make_error_code(StreamError::Busy), std::size_t{0});
    return;
  }
  if (buffers.empty()) {
    complete_now(std::move(handler), strand, error_code{}, std::size_t{0});
    return;
  }
  // Buffered bytes go before any end, so a reader gets everything that preceded the FIN before it
  // sees eof.
  if (!received_.empty()) {
    std::size_t n = copy_out(received_, buffers.view());
    give_credit(n);
    complete_now(std::move(handler), strand, error_code{}, n);
    return;
  }
  // The first match wins: a stream that we stopped reports Finished even if its FIN has arrived,
  // and a received FIN still gives eof after the connection is lost.
  error_code ended;
  if (read_stopped_) {
    ended = make_error_code(StreamError::Finished);
  } else if (fin_received_) {
    ended = boost::asio::error::eof;
  } else if (peer_reset_) {
    ended = make_error_code(StreamError::Reset);
  } else if (connection_closed_) {
    ended = connection_.lost_error();
  }
  if (ended) {
    complete_now(std::move(handler), strand, ended, std::size_t{0});
    return;
  }
  switch (when_empty) {
  case WhenEmpty::Wait:
    break;
  case WhenEmpty::TakeNothing:
    // Success with 0 bytes means "nothing yet" here; the end of the stream is reported as eof
    // instead.
    complete_now(std::move(handler), strand, error_code{}, std::size_t{0});
    return;
  }
  read_buffers_ = std::move(buffers);
  read_filled_ = 0;
  // The weak pointer keeps a pending cancellation from holding the stream alive. The generation
  // check drops a cancellation that arrives late, when another read may be parked in the same
  // place.
  read_op_.park(std::move(handler), strand, [weak = weak_from_this()](std::uint64_t generation) {
    auto self = weak.lock();
    if (!self || self->read_op_.generation() != generation) {
      return;
    }
    // The caller may drop what a cancelled read returns, so bytes already in its buffers go
    // back to the stream for the next read.
    self->unfill_parked_read();
    self->read_op_.complete(boost::asio::error::operation_aborted, 0);
  });
}

// The bytes in the reader's buffers are older than those in `received_`, so a new buffer is built
// with them in front. With 10 bytes filled into buffers of 6 and 8, it takes 6 and then 4. No
// credit is given, as the bytes are still unread.
void StreamCore::unfill_parked_read() {
  std::size_t n = std::exchange(read_filled_, 0);
  if (n == 0) {
    return;
  }
  BlockBuffer restored(&connection_.endpoint().block_pool());
  for (const auto& piece : read_buffers_.view()) {
    std::size_t part = std::min(n, piece.size());
    restored.append({static_cast<const std::uint8_t*>(piece.data()), part});
    n -= part;
    if (n == 0) {
      break;
    }
  }
  std::array<ngtcp2_vec, 8> pieces{};
  while (!received_.empty()) {
    std::size_t count = received_.pieces(received_.begin(), pieces);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < count; ++i) {
      restored.append({pieces[i].base, pieces[i].len});
      moved += pieces[i].len;
    }
    // Released only after the append, because the pieces point into the memory of `received_`.
    received_.release_until(received_.begin() + moved);
  }
  received_ = std::move(restored);
}

// Extends only the connection's window, since the stream itself is to receive nothing more.
// Zeroing the count first keeps the same bytes from being credited twice.
void StreamCore::drop_read_filled() {
  if (std::size_t n = std::exchange(read_filled_, 0); n > 0) {
    if (ngtcp2_conn* quic = connection_.quic(); quic != nullptr) {
      ngtcp2_conn_extend_max_offset(quic, n);
    }
  }
}

// Completes with whatever is there, even if the buffers are not full, and reports an end only when
// there are no bytes; the next read then finds the end. If neither exists, the read stays parked.
void StreamCore::fill_parked_read() {
  if (!read_op_.is_parked()) {
    return;
  }
  // Bytes go into `received_` only once the reader's buffers are full.
  if (std::size_t n = std::exchange(read_filled_, 0); n > 0) {
    give_credit(n);
    read_op_.complete(error_code{}, n);
  } else if (!received_.empty()) {
    std::size_t n = copy_out(received_, read_buffers_.view());
    give_credit(n);
    read_op_.complete(error_code{}, n);
  } else if (fin_received_) {
    read_op_.complete(boost::asio::error::eof, 0);
  } else if (peer_reset_) {
    read_op_.complete(make_error_code(StreamError::Reset), 0);
  } else if (connection_closed_) {
    read_op_.complete(connection_.lost_error(), 0);
  }
}

std::size_t StreamCore::send_room() const {
  // `sent_` also holds bytes that were sent but not acknowledged, so they use up capacity too: 70
  // of 100 leaves 30. The comparison keeps the unsigned subtraction from wrapping.
  return sent_.size() >= send_capacity_ ? 0 : send_capacity_ - sent_.size();
}

error_code StreamCore::write_refusal() const {
  if (write_op_.is_parked()) {
    return make_error_code(StreamError::Busy);
  }
  if (peer_stopped_) {
    return make_error_code(StreamError::Stopped);
  }
  // The last condition refuses a one-way stream that the peer opened, which has no send side here.
  if (fin_queued_ || write_reset_ || !(is_bidi() || is_local())) {
    return make_error_code(StreamError::Finished);
  }
  if (connection_closed_) {
    return connection_.lost_error();
  }
  return {};
}

void StreamCore::start_write(IoHandler handler, BufferList<boost::asio::const_buffer> buffers,
                             AfterWrite after, WhenFull when_full) {
  auto strand = connection_.strand();
  if (error_code refused = write_refusal()) {
    complete_now(std::move(handler), strand, refused, std::size_t{0});
    return;
  }
  if (buffers.empty()) {
    complete_now(std::move(handler), strand, error_code{}, std::size_t{0});
    return;
  }
  // A partial write counts as success: the caller gets the number of bytes taken and has to offer
  // the rest again.
  if (std::size_t room = send_room(); room > 0) {
    std::size_t n = copy_in(sent_, buffers.view(), room);
    finish_after_write(after, n, boost::asio::buffer_size(buffers.view()));
    connection_.wants_to_send(*this);
    complete_now(std::move(handler), strand, error_code{}, n);
    return;
  }
  switch (when_full) {
  case WhenFull::Wait:
    break;
  case WhenFull::TakeNothing:
    complete_now(std::move(handler), strand, error_code{}, std::size_t{0});
    return;
  }
  // Only the buffer descriptors are kept, so the caller's memory must stay valid until the write
  // completes.
  write_buffers_ = std::move(buffers);
  write_after_ = after;
  write_op_.park(std::move(handler), strand, [weak = weak_from_this()](std::uint64_t generation) {
    auto self = weak.lock();
    if (self && self->write_op_.generation() == generation) {
      // Nothing is copied while a write is parked, so 0 is the exact count.
      self->write_op_.complete(boost::asio::error::operation_aborted, 0);
    }
  });
}

std::size_t StreamCore::write_now_shared(const std::shared_ptr<const base::Bytes>& bytes,
                                         error_code& failed) {
  failed = write_refusal();
  if (failed) {
    return 0;
  }
  const std::size_t n = std::min(send_room(), bytes->size());
  // No room, or no bytes offered: nothing is taken, but `failed` stays clear because the stream is
  // still open.
  if (n == 0) {
    return 0;
  }
  sent_.append_shared(bytes, n);
  connection_.wants_to_send(*this);
  return n;
}

void StreamCore::fill_parked_write() {
  if (!write_op_.is_parked()) {
    return;
  }
  if (std::size_t room = send_room(); room > 0) {
    std::size_t n = copy_in(sent_, write_buffers_.view(), room);
    finish_after_write(write_after_, n, boost::asio::buffer_size(write_buffers_.view()));
    connection_.wants_to_send(*this);
    write_op_.complete(error_code{}, n);
  }
}

// If 30 of 50 offered bytes were taken, no FIN is queued, as the stream would otherwise end before
// the other 20.
void StreamCore::finish_after_write(AfterWrite after, std::size_t taken, std::size_t offered) {
  switch (after) {
  case AfterWrite::StayOpen:
    return;
  case AfterWrite::Finish:
    // A write starts only on a side that is open, so nothing else can have ended it.
    fin_queued_ = fin_queued_ || taken == offered;
    return;
  }
}

// Only queues the FIN, so success does not mean that it was sent or acknowledged. A parked write
// refuses it with Busy, because its bytes are not in `sent_` yet and would come after the end.
base::Result<void> StreamCore::finish() {
  auto refuse = [](StreamError error) {
    return base::Error(make_error_code(error).message(), base::ErrorKind::InvalidInput);
  };
  if (peer_stopped_) {
    return refuse(StreamError::Stopped);
  }
  if (fin_queued_ || write_reset_ || !(is_bidi() || is_local())) {
    return refuse(StreamError::Finished);
  }
  if (write_op_.is_parked()) {
    return refuse(StreamError::Busy);
  }
  if (connection_closed_) {
    return connection_.close_error();
  }
  fin_queued_ = true;
  connection_.wants_to_send(*this);
  return base::ok();
}

void StreamCore::reset(std::uint64_t code) {
  if (write_reset_ || connection_closed_ || !(is_bidi() || is_local())) {
    return;
  }
  // Set before the waits are completed below, as `acknowledged_outcome` turns it into Finished. It
  // also makes `has_data_to_send` false, so bytes not yet handed over stay behind.
  write_reset_ = true;
  if (ngtcp2_conn* quic = connection_.quic(); quic != nullptr && !quic_closed_) {
    (void)ngtcp2_conn_shutdown_stream_write(quic, id_, code);
  }
  // The bytes stay until the library closes the stream: frames in flight may point at them.
  write_op_.complete(make_error_code(StreamError::Finished), 0);
  fill_parked_acknowledged();
  connection_.schedule_write();
}

void StreamCore::stop(std::uint64_t code) {
  // A one-way stream that we opened has no receive side to stop.
  if (read_stopped_ || connection_closed_ || !(is_bidi() || !is_local())) {
    return;
  }
  read_stopped_ = true;
  // The library is asked to stop the peer only while the peer could still send: not after a FIN, a
  // reset or the stream's close.
  if (ngtcp2_conn* quic = connection_.quic();
      quic != nullptr && !quic_closed_ && !fin_received_ && !peer_reset_) {
    (void)ngtcp2_conn_shutdown_stream_read(quic, id_, code);
  }
  // What was delivered but is now dropped still counts against the connection's window.
  std::size_t dropped = received_.size();
  received_.release_until(received_.end());
  if (ngtcp2_conn* quic = connection_.quic(); quic != nullptr && dropped > 0) {
    ngtcp2_conn_extend_max_offset(quic, dropped);
  }
  drop_read_filled();
  read_op_.complete(make_error_code(StreamError::Finished), 0);
  connection_.schedule_write();
}

// Dropping the last handle ends the side gracefully: bytes already in `sent_` still go out,
// followed by the FIN.
void StreamCore::on_send_half_dropped() {
  if (!fin_queued_ && !write_reset_ && !peer_stopped_ && !connection_closed_ &&
      (is_bidi() || is_local())) {
    (void)finish();
  }
}

void StreamCore::on_recv_half_dropped() {
  // A FIN alone is not enough: with unread bytes left, `stop` still has to run to drop them and
  // return their credit.
  bool at_end = fin_received_ && received_.empty();
  if (!at_end && !peer_reset_ && (is_bidi() || !is_local())) {
    stop(0);
  }
}

void StreamCore::on_data(base::ByteView data, bool fin) {
  if (read_stopped_) {
    // Data can still arrive after a stop. It is dropped, but the connection's window has to be
    // reopened or the other streams would run short.
    if (ngtcp2_conn* quic = connection_.quic(); quic != nullptr && !data.empty()) {
      ngtcp2_conn_extend_max_offset(quic, data.size());
    }
    return;
  }
  // Only while `received_` is empty, as new bytes would otherwise overtake older ones. For a read
  // of 100 bytes, data of 60 and then 70 fills 60 and 40, and the last 30 go to `received_` for
  // the next read.
  if (read_op_.is_parked() && received_.empty()) {
    // Straight into the waiting reader's buffers, saving a copy through `received_`.
    std::size_t n = copy_into(read_buffers_.view(), read_filled_, data);
    read_filled_ += n;
    data = data.subspan(n);
  }
  received_.append(data);
  fin_received_ = fin_received_ || fin;
  // Completion is put off, so data from further packets can still join the same read.
  if (read_op_.is_parked()) {
    refill_later();
  }
}

void StreamCore::on_acked(std::uint64_t offset, std::uint64_t length) {
  // Positions in `sent_` are stream offsets: offset 1000 with length 500 frees everything below
  // 1500. The library reports these ranges in increasing order, so nothing unacknowledged lies
  // below. This precedes the checks that follow, which look at the freed space.
  sent_.release_until(offset + length);
  if (write_op_.is_parked()) {
    refill_later();
  }
  fill_parked_acknowledged();
}

std::optional<error_code> StreamCore::acknowledged_outcome() const {
  if (write_reset_) {
    return make_error_code(StreamError::Finished);
  }
  // Tested before the stop and the lost connection, so bytes that all arrived count as success
  // even if the stream failed afterwards. A stream without written bytes succeeds at once, and an
  // unacknowledged FIN does not delay it.
  if (sent_.empty()) {
    return error_code{};
  }
  if (peer_stopped_) {
    return make_error_code(StreamError::Stopped);
  }
  if (connection_closed_) {
    return connection_.lost_error();
  }
  return std::nullopt;
}

void StreamCore::start_acknowledged_wait(IoHandler handler) {
  auto strand = connection_.strand();
  if (acknowledged_op_.is_parked()) {
    complete_now(std::move(handler), strand, make_error_code(StreamError::Busy), std::size_t{0});
    return;
  }
  if (std::optional<error_code> outcome = acknowledged_outcome()) {
    complete_now(std::move(handler), strand, *outcome, std::size_t{0});
    return;
  }
  // Bytes written during the wait prolong it, because it ends well only when `sent_` is empty.
  acknowledged_op_.park(
      std::move(handler), strand, [weak = weak_from_this()](std::uint64_t generation) {
        auto self = weak.lock();
        if (self && self->acknowledged_op_.generation() == generation) {
          self->acknowledged_op_.complete(boost::asio::error::operation_aborted, 0);
        }
      });
}

void StreamCore::fill_parked_acknowledged() {
  if (!acknowledged_op_.is_parked()) {
    return;
  }
  if (std::optional<error_code> outcome = acknowledged_outcome()) {
    acknowledged_op_.complete(*outcome, 0);
  }
}

void StreamCore::refill_later() {
  // Queues the stream once, however many packets touch it before `refill` runs.
  if (!refill_due) {
    refill_due = true;
    connection_.refill_later(*this);
  }
}

void StreamCore::refill() {
  // Cleared first, so that anything happening from here on can queue the stream again.
  refill_due = false;
  fill_parked_write();
  fill_parked_read();
}

void StreamCore::on_peer_reset(std::uint64_t code) {
  if (peer_reset_) {
    return;
  }
  // The code is stored before the flag, so a handle on another thread that sees the flag also
  // finds the code.
  reset_code.store(code);
  has_reset_code.store(true);
  peer_reset_ = true;
  std::size_t dropped = received_.size();
  received_.release_until(received_.end());
  if (ngtcp2_conn* quic = connection_.quic(); quic != nullptr && dropped > 0) {
    ngtcp2_conn_extend_max_offset(quic, dropped);
  }
  drop_read_filled();
  // Both places that could hold bytes are empty now, so a parked read completes with an end and
  // not with data.
  fill_parked_read();
}

void StreamCore::on_send_shut(std::optional<std::uint64_t> code) {
  // Comes before the early return, because a first call without a code may be followed by one that
  // brings it when the stream closes.
  if (code) {
    stop_code.store(*code);
    has_stop_code.store(true);
  }
  if (peer_stopped_ || write_reset_) {
    return;
  }
  // The library answered the peer's STOP_SENDING with a reset of its own.
  peer_stopped_ = true;
  write_op_.complete(make_error_code(StreamError::Stopped), 0);
  fill_parked_acknowledged();
}

void StreamCore::on_quic_closed(std::optional<std::uint64_t> code) {
  quic_closed_ = true;
  bool sends = is_bidi() || is_local();
  // Once the FIN was handed over and every byte acknowledged, the send side ended well, so a code
  // at the close is not taken as the peer's stop.
  bool send_done = fin_handed_ && sent_.empty();
  if (sends && code && !send_done && !write_reset_) {
    on_send_shut(code);
  }
}

void StreamCore::on_connection_closed() {
  // Set first, because both fill methods below test it to find their outcome. A parked read still
  // gets the bytes it already has before it would see the loss.
  connection_closed_ = true;
  fill_parked_read();
  write_op_.complete(connection_.lost_error(), 0);
  fill_parked_acknowledged();
}

bool StreamCore::has_data_to_send() const {
  return !write_reset_ && !peer_stopped_ && !connection_closed_ &&
         (handed_ < sent_.end() || (fin_queued_ && !fin_handed_));
}

std::size_t StreamCore::unsent_pieces(std::span<ngtcp2_vec> out) const {
  return sent_.pieces(handed_, out);
}

bool StreamCore::fin_follows(std::size_t bytes) const {
  // With 300 bytes handed over and an end at 500, a piece of 200 carries the FIN and one of 100
  // does not.
  return fin_queued_ && !fin_handed_ && handed_ + bytes == sent_.end();
}

void StreamCore::on_handed(std::size_t bytes, bool with_fin) {
  // Moves the mark only; the bytes stay in `sent_` until they are acknowledged.
  handed_ += bytes;
  fin_handed_ = fin_handed_ || with_fin;
}

SendHalf::~SendHalf() {
  // The last handle may go away on any thread, so the stream is told on its strand. The lambda
  // copies both pointers because this object is gone by then, and the connection must still exist
  // when the stream uses it.
  boost::asio::post(stream_->connection().strand(), [stream = stream_, connection = connection_] {
    stream->on_send_half_dropped();
  });
}

RecvHalf::~RecvHalf() {
  boost::asio::post(stream_->connection().strand(), [stream = stream_, connection = connection_] {
    stream->on_recv_half_dropped();
  });
}

} // namespace quorvel::transport::detail

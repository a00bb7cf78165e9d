#pragma once
// QUIC streams as Asio byte streams.
//
// `RecvStream` is an Asio AsyncReadStream and `SendStream` an AsyncWriteStream, so
// `asio::async_read`, `asio::async_write` and framing built on them work unchanged; a
// `BiStream` is both. Reads deliver bytes in order and end with `asio::error::eof` after the
// peer finished its side. A write takes as many bytes as the stream's send buffer has room
// for and waits only while it is full; bytes stay buffered until the peer acknowledged them,
// and flow-control credit goes back to the peer as the reader consumes data.
//
// `async_write_now_to_each` offers many streams their bytes in one turn of the endpoint's
// strand: a writer that sends one frame to a thousand streams at once then costs each of them
// no trip to the strand and back, and the streams share the frame's bytes rather than copying
// them.
//
// Failures are error codes of `stream_category()`: the peer reset the stream or asked us to
// stop sending (the codes are then available), the stream was finished or reset already, the
// connection is gone, or a second read (write) was started while one is pending. Operations
// are cancellable through Asio's per-operation cancellation, so they can race a timer.
//
// Dropping the last handle of a send side that was neither finished nor reset finishes it;
// dropping the last handle of a receive side before its end asks the peer to stop sending
// with code 0.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::transport {

enum class StreamError {
  // The peer reset the stream; `RecvStream::reset_code` holds its code.
  Reset = 1,
  // The peer asked us to stop sending; `SendStream::stop_code` holds its code.
  Stopped,
  // This side was finished or reset already.
  Finished,
  // The connection closed; its close reason says why.
  ConnectionLost,
  // Another read or write of this stream side is still pending.
  Busy,
};

const boost::system::error_category& stream_category();
boost::system::error_code make_error_code(StreamError error);

struct NowWrite;

namespace detail {
class SendHalf;
// Reaches a send stream's side for the writes to many streams.
struct SendStreamAccess;
class RecvHalf;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// The non-empty buffers of one read or write. The usual few are kept in place, so an
// operation allocates nothing for them.
template <class Buffer> class BufferList {
public:
  static constexpr std::size_t IN_PLACE = 4;

  void push_back(const Buffer& buffer) {
    if (spilled_.empty() && count_ < IN_PLACE) {
      in_place_[count_++] = buffer;
      return;
    }
    if (spilled_.empty()) {
      spilled_.assign(in_place_.begin(), in_place_.begin() + count_);
    }
    spilled_.push_back(buffer);
  }
  std::span<const Buffer> view() const {
    return spilled_.empty() ? std::span<const Buffer>(in_place_.data(), count_)
                            : std::span<const Buffer>(spilled_);
  }
  bool empty() const { return count_ == 0 && spilled_.empty(); }

private:
  std::array<Buffer, IN_PLACE> in_place_{};
  std::size_t count_ = 0;
  std::vector<Buffer> spilled_;
};

// What a read does while nothing was received and the stream has not ended: wait for bytes, or
// complete at once having read nothing.
enum class WhenEmpty { Wait, TakeNothing };
void start_read(const std::shared_ptr<RecvHalf>& half, IoHandler handler,
                BufferList<boost::asio::mutable_buffer> buffers,
                WhenEmpty when_empty = WhenEmpty::Wait);
// What a write does to its side once all of its bytes are taken.
enum class AfterWrite { StayOpen, Finish };
// What a write does while the send buffer has no room: wait for room, or complete at once
// having taken nothing.
enum class WhenFull { Wait, TakeNothing };
void start_write(const std::shared_ptr<SendHalf>& half, IoHandler handler,
                 BufferList<boost::asio::const_buffer> buffers,
                 AfterWrite after = AfterWrite::StayOpen, WhenFull when_full = WhenFull::Wait);
// Completes without an error once the peer acknowledged every byte written so far.
void start_acknowledged_wait(const std::shared_ptr<SendHalf>& half, IoHandler handler);
using NowWritesHandler = boost::asio::any_completion_handler<void(std::vector<NowWrite>)>;
void start_writes_now(std::vector<NowWrite> writes, NowWritesHandler handler);
boost::asio::any_io_executor executor_of(const SendHalf& half);
boost::asio::any_io_executor executor_of(const RecvHalf& half);

template <class Buffer, class Sequence> BufferList<Buffer> collect(const Sequence& buffers) {
  BufferList<Buffer> out;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer buffer(*it);
    if (buffer.size() != 0) {
      out.push_back(buffer);
    }
  }
  return out;
}
} // namespace detail

class RecvStream {
public:
  using executor_type = boost::asio::any_io_executor;

  explicit RecvStream(std::shared_ptr<detail::RecvHalf> half) : half_(std::move(half)) {}

  // The endpoint's strand; intermediate handlers of composed operations run there.
  executor_type get_executor() const { return detail::executor_of(*half_); }
  std::int64_t id() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::mutable_buffer> collected) {
          detail::start_read(half, detail::IoHandler(std::move(handler)), std::move(collected));
        },
        token, detail::collect<boost::asio::mutable_buffer>(buffers));
  }
  // `async_read_some` that never waits: it takes what was received already, and completes with
  // 0 bytes and no error while nothing was and the stream has not ended. For a reader that has
  // a bound of its own on how long it may wait, so that a message already here costs it no
  // timer. Fails as `async_read_some` does.
  template <class MutableBufferSequence, class Token>
  auto async_read_now(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::mutable_buffer> collected) {
          detail::start_read(half, detail::IoHandler(std::move(handler)), std::move(collected),
                             detail::WhenEmpty::TakeNothing);
        },
        token, detail::collect<boost::asio::mutable_buffer>(buffers));
  }

  // Asks the peer to stop sending, with `code`; what was not read yet is dropped.
  void stop(std::uint64_t code);
  // The peer's code once a read failed with StreamError::Reset.
  std::optional<std::uint64_t> reset_code() const;

private:
  std::shared_ptr<detail::RecvHalf> half_;
};

class SendStream {
public:
  using executor_type = boost::asio::any_io_executor;

  explicit SendStream(std::shared_ptr<detail::SendHalf> half) : half_(std::move(half)) {}

  executor_type get_executor() const { return detail::executor_of(*half_); }
  std::int64_t id() const;

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::const_buffer> collected) {
          detail::start_write(half, detail::IoHandler(std::move(handler)), std::move(collected));
        },
        token, detail::collect<boost::asio::const_buffer>(buffers));
  }
  // `async_write_some` that, when it takes every byte, ends this side after them in the same
  // step: a short message and its FIN leave in one packet, where a write and a `finish` each
  // reach the connection on their own. Taking fewer leaves the side open, for the caller to
  // write the rest and finish.
  template <class ConstBufferSequence, class Token>
  auto async_write_last(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::const_buffer> collected) {
          detail::start_write(half, detail::IoHandler(std::move(handler)), std::move(collected),
                              detail::AfterWrite::Finish);
        },
        token, detail::collect<boost::asio::const_buffer>(buffers));
  }

  // `async_write_some` that never waits: it takes what the send buffer has room for now, and
  // completes with 0 bytes and no error while the buffer is full. For a writer that has a
  // bound of its own on how long it may wait, so that a stream with room costs it no timer.
  // Fails as `async_write_some` does.
  template <class ConstBufferSequence, class Token>
  auto async_write_now(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::const_buffer> collected) {
          detail::start_write(half, detail::IoHandler(std::move(handler)), std::move(collected),
                              detail::AfterWrite::StayOpen, detail::WhenFull::TakeNothing);
        },
        token, detail::collect<boost::asio::const_buffer>(buffers));
  }
  // `async_write_now` that, when it takes every byte, ends this side after them in the same
  // step, as `async_write_last`: a short answer and its FIN leave at once without a timer.
  template <class ConstBufferSequence, class Token>
  auto async_write_last_now(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [half = half_](auto handler, detail::BufferList<boost::asio::const_buffer> collected) {
          detail::start_write(half, detail::IoHandler(std::move(handler)), std::move(collected),
                              detail::AfterWrite::Finish, detail::WhenFull::TakeNothing);
        },
        token, detail::collect<boost::asio::const_buffer>(buffers));
  }

  // Ends this side after the bytes written so far (FIN). Does not wait for the peer. Fails
  // with StreamError::Finished after a finish or reset, ConnectionLost after the connection
  // closed, Stopped after the peer asked to stop.
  boost::asio::awaitable<base::Result<void>> finish();
  // Waits until the peer acknowledged every byte written so far: true then, false once they
  // never will be (the stream was reset, the peer asked to stop, the connection closed). A
  // close drops what the peer has not acknowledged, so a side that must know its bytes
  // arrived before it closes waits for this first. Cancellable.
  boost::asio::awaitable<bool> acknowledged();
  // Abandons this side: unsent bytes are dropped and the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  // The peer's code after a write failed with StreamError::Stopped. It becomes known when
  // the stream has closed, which for a send-only stream is one round trip after the failure.
  std::optional<std::uint64_t> stop_code() const;

private:
  friend struct detail::SendStreamAccess;

  std::shared_ptr<detail::SendHalf> half_;
};

// Bytes that many writes share and nobody changes; each holder keeps them alive.
using SharedBytes = std::shared_ptr<const base::Bytes>;

// One stream's part of `async_write_now_to_each`.
struct NowWrite {
  SendStream stream;
  SharedBytes bytes;
  // Set by the write: how many of `bytes`, from the front, the stream took, and why it took
  // none when it failed as `async_write_now` would have.
  std::size_t taken = 0;
  boost::system::error_code failed;
};

// Offers each stream of `writes` its bytes, all of one endpoint's streams in one turn of its
// strand (several endpoints' one after another). Each stream takes what its send buffer has
// room for now, as `async_write_now` does, and keeps a share of the bytes until the peer
// acknowledged them rather than a copy; the rest is its owner's to write before anything newer.
// A stream whose own write still waits for room takes nothing and fails with Busy, so that these
// bytes never pass the rest of an earlier write; a stream appears at most once in `writes`.
// Never waits, so there is nothing to cancel. Completes with `writes`, their outcomes set.
template <class Token> auto async_write_now_to_each(std::vector<NowWrite> writes, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::vector<NowWrite>)>(
      [](auto handler, std::vector<NowWrite> offered) {
        detail::start_writes_now(std::move(offered), detail::NowWritesHandler(std::move(handler)));
      },
      token, std::move(writes));
}

class BiStream {
public:
  using executor_type = boost::asio::any_io_executor;

  BiStream(SendStream send, RecvStream recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  executor_type get_executor() const { return send_.get_executor(); }
  std::int64_t id() const { return send_.id(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return recv_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return send_.async_write_some(buffers, std::forward<Token>(token));
  }

  SendStream& send() { return send_; }
  RecvStream& recv() { return recv_; }
  // The two sides, for two tasks.
  std::pair<SendStream, RecvStream> split() && { return {std::move(send_), std::move(recv_)}; }

private:
  SendStream send_;
  RecvStream recv_;
};

} // namespace quorvel::transport

template <>
struct boost::system::is_error_code_enum<quorvel::transport::StreamError> : std::true_type {};

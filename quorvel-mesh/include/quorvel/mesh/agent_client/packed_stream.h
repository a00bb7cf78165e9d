#pragma once
// Packed agent streams: each direction of a stream on the packed agent protocol is cut into
// blocks, compressed with zstd when that pays off.
//
//     offset  size  field
//     0       4     header: u32 big-endian; bit 31 set = the payload is compressed, bits 0-30
//                   the payload length L (1 to BLOCK_PAYLOAD_MAX)
//     4       L     payload: at most BLOCK_DATA_MAX data bytes, as they are or compressed
//
// Blocks follow each other with nothing between them, and there is no end marker: the sender
// finishes its stream after its last block. All compressed blocks of one direction form one
// zstd frame that is never ended: the compressor flushes after each block, so a compressed
// block may refer back to the data of earlier compressed blocks of the same direction, and
// the reader keeps one decompressor per direction. Blocks of fewer than COMPRESS_MIN bytes
// are sent as they are; after a block that did not gain, compression pauses for 4, 8, 16, 32
// and then 64 blocks; a block that starts like an already compressed format is not tried and
// pauses compression for 64 blocks.
//
// `BlockWriter` and `BlockReader` are the format over bytes; `PackedSend` and `PackedRecv`
// put them on a QUIC stream's halves as Asio byte streams, so that the frame functions of
// proto work on them unchanged (`PackedSend::end_message` sends the held block after each
// frame). The plain form of the agent protocol uses the same two types without blocks.
//
// Block errors are Asio error codes of `packed_category()`; through `base::error_from_code`
// they become errors of kind InvalidData (UnexpectedEof for a stream that ends inside a
// block, WriteZero for a write that takes nothing).

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::mesh {

// Most data bytes in one block, before compression.
inline constexpr std::size_t BLOCK_DATA_MAX = 65536;
// The largest payload a reader accepts: zstd's compression bound of BLOCK_DATA_MAX (65824)
// plus 64.
inline constexpr std::size_t BLOCK_PAYLOAD_MAX = 65888;
inline constexpr std::size_t BLOCK_HEADER_LEN = 4;
// Blocks of fewer data bytes are never compressed.
inline constexpr std::size_t COMPRESS_MIN = 64;
// A compressed block gains when it is at most n - n/16 bytes for n data bytes.
inline constexpr std::size_t GAIN_DIVISOR = 16;
// The compression level of a direction whose first compressed block holds fewer data bytes
// than LOW_LEVEL_BELOW, and of the others.
inline constexpr int SMALL_BLOCK_LEVEL = 3;
inline constexpr int LARGE_BLOCK_LEVEL = 1;
inline constexpr std::size_t LOW_LEVEL_BELOW = 32768;
// The zstd window of each compressor and decompressor: 1 MiB.
inline constexpr int WINDOW_LOG = 20;
// Blocks sent without a compression attempt: the first pause after a block without gain,
// the longest, and the pause after a block of an already compressed format.
inline constexpr unsigned BACKOFF_FIRST = 4;
inline constexpr unsigned BACKOFF_MAX = 64;
inline constexpr unsigned KNOWN_FORMAT_PAUSE = 64;
inline constexpr std::uint32_t COMPRESSED_BIT = 0x8000'0000;
// The header of a full block sent as it is.
inline constexpr std::array<std::uint8_t, BLOCK_HEADER_LEN> PASSED_BLOCK_HEADER = {
    static_cast<std::uint8_t>(BLOCK_DATA_MAX >> 24),
    static_cast<std::uint8_t>(BLOCK_DATA_MAX >> 16), static_cast<std::uint8_t>(BLOCK_DATA_MAX >> 8),
    static_cast<std::uint8_t>(BLOCK_DATA_MAX)};

inline constexpr std::string_view BLOCK_IMPOSSIBLE_SIZE_TEXT = "a block has an impossible size";
inline constexpr std::string_view BLOCK_TOO_LARGE_TEXT = "a block holds more than it may";
inline constexpr std::string_view BLOCK_CANNOT_UNPACK_TEXT = "a block cannot be unpacked";

enum class PackedError {
  // A header of length 0 or more than BLOCK_PAYLOAD_MAX.
  ImpossibleSize = 1,
  // A compressed payload that decodes to more than BLOCK_DATA_MAX bytes.
  TooLarge,
  // A compressed payload that does not decode, or does not decode to its end.
  CannotUnpack,
  // The stream ended inside a block: "unexpected end of file".
  UnexpectedEnd,
  // The stream took none of a block's bytes: "write zero".
  WriteZero,
  // The compressor failed; the code is this value plus zstd's own error code, and its
  // message is zstd's text.
  Compress = 1000,
};

const boost::system::error_category& packed_category();
boost::system::error_code make_error_code(PackedError error);

// Whether `data` starts like a format that is compressed already (JPEG, PNG, WebP, gzip,
// zstd, ZIP, xz, bzip2, 7-Zip, ISO media, WOFF2, Ogg, FLAC).
bool starts_with_known_format(base::ByteView data);

namespace detail {
// The first non-empty buffer of a sequence, or an empty one.
template <class Buffer, class Sequence> Buffer first_buffer(const Sequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer buffer(*it);
    if (buffer.size() != 0) {
      return buffer;
    }
  }
  return Buffer();
}
} // namespace detail

// The sending side of the format over bytes. Data is appended to the pending block; `seal`
// encodes it into the output block, which the owner writes out before the next `seal`.
class BlockWriter {
public:
  BlockWriter();
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Appends as much of `data` as fits into the pending block; gives the count taken.
  std::size_t append(base::ByteView data);
  bool is_full() const { return pending_.size() == BLOCK_DATA_MAX; }
  bool has_pending() const { return !pending_.empty(); }

  // Encodes the pending data into one block and empties it; needs an empty output and
  // pending data. Fails with a Compress code when the compressor fails, and then holds
  // neither pending data nor output.
  [[nodiscard]] boost::system::error_code seal();
  // The encoded bytes not written yet, in two parts: the header (with a compressed payload),
  // then an uncompressed payload, which is never copied.
  std::array<base::ByteView, 2> output() const;
  bool has_output() const { return !out_.empty() || !plain_.empty(); }
  // Marks the first `count` bytes of `output()` written.
  void written(std::size_t count);

  // Full blocks of `available` data bytes that may go onto the stream straight from the
  // caller's buffer, each behind `PASSED_BLOCK_HEADER`, with no copy: while nothing is
  // pending, as many as would be sent without a compression attempt anyway. The held output
  // goes first.
  std::size_t blocks_to_pass(std::size_t available) const;
  // Counts `count` blocks that went out that way, as blocks sent without an attempt.
  void passed(std::size_t count);
  // Holds what the stream did not take of a block that went out that way: its `data`, of
  // which the stream took `written` bytes, the header's included. Needs an empty output.
  void hold_rest_of_passed(base::ByteView data, std::size_t written);

private:
  struct Compressor;

  base::Bytes pending_;
  // The block being written: out_ from out_written_ on, then plain_ from plain_written_ on.
  base::Bytes out_;
  std::size_t out_written_ = 0;
  base::Bytes plain_;
  std::size_t plain_written_ = 0;
  std::unique_ptr<Compressor> compressor_;
  unsigned skip_ = 0;
  unsigned backoff_ = 0;
};

// The receiving side of the format over bytes. The owner reads stream bytes into
// `next_input()` and hands the count to `commit`; each complete block's data then waits in
// `data()` until it is taken.
class BlockReader {
public:
  BlockReader();
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Where the next stream bytes go: the rest of the current block's header or payload.
  // Empty while decoded data waits.
  std::span<std::uint8_t> next_input();
  // Takes `count` bytes just written into `next_input()`. Fails with ImpossibleSize,
  // TooLarge or CannotUnpack; the reader is then unusable.
  [[nodiscard]] boost::system::error_code commit(std::size_t count);
  // Copies bytes of `input` in as `next_input` and `commit` would, until a block's data
  // waits or `input` is used up; gives the count used (for readers of a byte buffer).
  [[nodiscard]] boost::system::error_code feed(base::ByteView input, std::size_t& used);

  // The bytes still to come of an uncompressed payload whose header was read, which the
  // owner may read straight into its own buffer and hand over with `passed_through`; 0 in
  // any other state.
  std::size_t plain_payload_left() const;
  void passed_through(std::size_t count);
  // Where the header of the next block goes: the owner may read into it right behind the
  // last bytes of an uncompressed payload, and hands those over with `commit` once the
  // payload is passed through.
  std::span<std::uint8_t> next_header() { return header_; }
  // The block error that made the reader unusable, or none.
  boost::system::error_code failure() const { return failure_; }

  // Decoded data not taken yet.
  base::ByteView data() const;
  void take(std::size_t count);
  // Whether the bytes read so far end between blocks, where a stream may end.
  bool is_between_blocks() const { return filled_ == 0 && data().empty(); }

private:
  struct Decompressor;

  [[nodiscard]] boost::system::error_code on_payload();

  std::array<std::uint8_t, BLOCK_HEADER_LEN> header_{};
  // Bytes of the current block read so far, header included.
  std::size_t filled_ = 0;
  std::uint32_t length_ = 0;
  bool compressed_ = false;
  base::Bytes payload_;
  base::Bytes decoded_;
  // The decoded data: a view of payload_ or decoded_.
  base::ByteView data_;
  std::unique_ptr<Decompressor> decompressor_;
  // The block error that made the reader unusable.
  boost::system::error_code failure_;
};

namespace detail {
// The buffers of a read that passes the rest of an uncompressed payload straight into
// `into`: as much of it as fits, and when all of it fits, the next block's header behind it.
std::array<boost::asio::mutable_buffer, 2> passing_buffers(BlockReader& reader,
                                                           boost::asio::mutable_buffer into);
// Hands the `count` bytes of such a read to `reader`; gives the read's outcome for its
// caller: the payload bytes it got, or the stream's error ("unexpected end of file" for an
// end inside the payload). A bad header that came with the payload fails the next read.
std::pair<boost::system::error_code, std::size_t> passing_read_done(BlockReader& reader,
                                                                    std::size_t direct,
                                                                    boost::system::error_code code,
                                                                    std::size_t count);

// The completion of such a read, which hands its bytes to the reader before the caller's
// handler, with the caller's executor, cancellation slot and allocator.
template <class Handler> struct PassingRead {
  Handler handler;
  BlockReader* reader;
  std::size_t direct;
  boost::asio::any_io_executor fallback;

  using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler, fallback);
  }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler);
  }
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler);
  }

  void operator()(boost::system::error_code code, std::size_t count) {
    auto [outcome, passed] = passing_read_done(*reader, direct, code, count);
    std::move(handler)(outcome, passed);
  }
};
} // namespace detail

// The send half of an agent stream: straight onto the QUIC stream in the plain form, cut into
// blocks in the packed form. An Asio write stream; one task writes at a time. Moving it
// while an operation is pending is not allowed.
class PackedSend {
public:
  using executor_type = boost::asio::any_io_executor;

  static PackedSend plain(transport::SendStream stream);
  static PackedSend packed(transport::SendStream stream);

  executor_type get_executor() const { return stream_.get_executor(); }
  bool is_packed() const { return writer_ != nullptr; }
  transport::SendStream& stream() { return stream_; }

  // Takes as many bytes as fit into the pending block (packed form: up to BLOCK_DATA_MAX in
  // all, sending the held block first when it is full) or as the stream takes (plain form).
  // Full blocks that go out without a compression attempt are written from the first buffer
  // as they are, several in one stream write, and count as taken once the stream took them.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (!writer_) {
      return stream_.async_write_some(buffers, std::forward<Token>(token));
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          auto first = detail::first_buffer<boost::asio::const_buffer>(buffers);
          if (!writer_->is_full() && writer_->blocks_to_pass(first.size()) == 0) {
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && !writer_->is_full(); ++it) {
              boost::asio::const_buffer buffer(*it);
              taken += writer_->append(
                  base::ByteView(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
            }
            complete_later(std::move(handler), boost::system::error_code{}, taken, get_executor());
            return;
          }
          spawn_completing(
              std::move(handler), get_executor(),
              write_some_held_first(
                  stream_, writer_.get(),
                  base::ByteView(static_cast<const std::uint8_t*>(first.data()), first.size())));
        },
        token, buffers);
  }

  // Sends the held block: writes out every byte the writer holds. Fails with the stream's
  // error, "write zero" or the compressor's error. Does nothing in the plain form.
  boost::asio::awaitable<base::Result<void>> end_message();
  // Sends the held block, then finishes the QUIC stream.
  boost::asio::awaitable<base::Result<void>> finish();

private:
  PackedSend(transport::SendStream stream, std::unique_ptr<BlockWriter> writer)
      : stream_(std::move(stream)), writer_(std::move(writer)) {}

  template <class Handler>
  static void complete_later(Handler handler, boost::system::error_code code, std::size_t count,
                             const executor_type& fallback);
  template <class Handler, class Executor>
  static void
  spawn_completing(Handler handler, const Executor& fallback,
                   boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> task);

  // Sends what the writer holds, then takes `data`: full blocks straight onto the stream
  // where they may go so, else into the pending block.
  static boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some_held_first(transport::SendStream stream, BlockWriter* writer, base::ByteView data);

  transport::SendStream stream_;
  std::unique_ptr<BlockWriter> writer_;

  friend class PackedRecv;
};

// The receive half of an agent stream: straight from the QUIC stream in the plain form, read
// block by block in the packed form. An Asio read stream whose end is `asio::error::eof`; one
// task reads at a time. Moving it while an operation is pending is not allowed.
class PackedRecv {
public:
  using executor_type = boost::asio::any_io_executor;

  static PackedRecv plain(transport::RecvStream stream);
  static PackedRecv packed(transport::RecvStream stream);

  executor_type get_executor() const { return stream_.get_executor(); }
  bool is_packed() const { return reader_ != nullptr; }
  transport::RecvStream& stream() { return stream_; }

  // Gives the next data bytes, as many as the first buffer holds and are ready. Fails (packed
  // form) with a block error of `packed_category()` or the stream's error.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (!reader_) {
      return stream_.async_read_some(buffers, std::forward<Token>(token));
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          auto first = detail::first_buffer<boost::asio::mutable_buffer>(buffers);
          if (first.size() == 0 || !reader_->data().empty()) {
            std::size_t count = copy_out(*reader_, first);
            PackedSend::complete_later(std::move(handler), boost::system::error_code{}, count,
                                       get_executor());
            return;
          }
          if (reader_->plain_payload_left() > 0) {
            // Data sent as it is goes straight into the caller's buffer, with no task between.
            const auto passing = detail::passing_buffers(*reader_, first);
            using Completion = detail::PassingRead<std::decay_t<decltype(handler)>>;
            stream_.async_read_some(passing, Completion{std::move(handler), reader_.get(),
                                                        passing[0].size(), get_executor()});
            return;
          }
          PackedSend::spawn_completing(std::move(handler), get_executor(),
                                       read_block(stream_, reader_.get(), first));
        },
        token, buffers);
  }

private:
  PackedRecv(transport::RecvStream stream, std::unique_ptr<BlockReader> reader)
      : stream_(std::move(stream)), reader_(std::move(reader)) {}

  static std::size_t copy_out(BlockReader& reader, boost::asio::mutable_buffer buffer);
  static boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  read_block(transport::RecvStream stream, BlockReader* reader, boost::asio::mutable_buffer into);

  transport::RecvStream stream_;
  std::unique_ptr<BlockReader> reader_;
};

// Fills all of `buffer` with data from `recv`, reading again after an interrupted read. Fails
// with "early eof" (kind UnexpectedEof) when the stream ends first, else with the stream's or
// the block's error. `recv` and `buffer` must outlive the call.
boost::asio::awaitable<base::Result<void>> read_packed_block(PackedRecv& recv,
                                                             std::span<std::uint8_t> buffer);

// Writes all of `bytes` to `send`, handing it the whole rest each time, so that full blocks
// that go out as they are leave several in one stream write (Asio's `async_write` hands on at
// most 64 KiB a time). Fails with the stream's or the block's error, or "write zero" (kind
// WriteZero). `send` and `bytes` must outlive the call.
boost::asio::awaitable<base::Result<void>> write_packed(PackedSend& send, base::ByteView bytes);

template <class Handler>
void PackedSend::complete_later(Handler handler, boost::system::error_code code, std::size_t count,
                                const executor_type& fallback) {
  // An initiating function never completes inline: the completion goes to the handler's
  // executor.
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::post(executor, boost::asio::append(std::move(handler), code, count));
}

template <class Handler, class Executor>
void PackedSend::spawn_completing(
    Handler handler, const Executor& fallback,
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> task) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  // The task's frame holds what the operation needs; a cancellation of the caller's
  // operation reaches the stream operation the task waits on.
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_cancellation_slot(
          slot, [handler = std::move(handler)](
                    const std::exception_ptr&,
                    std::pair<boost::system::error_code, std::size_t> done) mutable {
            std::move(handler)(done.first, done.second);
          }));
}

} // namespace quorvel::mesh

template <>
struct boost::system::is_error_code_enum<quorvel::mesh::PackedError> : std::true_type {};

#pragma once
// Frames: how one typed message travels on a byte stream.
//
//     offset  size    field
//     0       4       length: number of body bytes, u32 big-endian, at most MAX_FRAME_LEN
//     4       length  body: the message in the encoding of codec.h
//
// No marker, checksum or padding sits between frames; a length of 0 is an empty body. The
// operations work on any Asio byte stream half (a QUIC stream half, a packed agent stream, a
// local socket) and never open, finish or close it. They keep no state between calls; a call
// abandoned part way (its caller's time limit, a stopped task) leaves the stream inside a
// frame, and its owner then drops the stream. No exception leaves them. A failure is a
// `base::Error` whose reason is the `FrameError` (`error.reason<FrameError>()`); stream failures
// are `FrameError::Io`.
//
// A stream half is used by one task at a time; the borrowed stream and buffers must outlive
// the call.

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {

namespace asio = boost::asio;

// The largest body a frame may carry: 16 MiB. One byte more is refused by the writer and
// rejected by the reader.
inline constexpr std::size_t MAX_FRAME_LEN = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t FRAME_HEADER_LEN = 4;
// The body buffer starts no larger than this and grows as bytes arrive, so a peer that
// announces a large frame and sends little makes the reader reserve little.
inline constexpr std::size_t INITIAL_BODY_BUFFER = std::size_t{64} * 1024;
// A body up to this size is copied behind its header and written with it: a request or an
// answer then takes one operation of the stream, and leaves in one packet rather than one for
// the header and one for the body. A larger one is written from where it is.
inline constexpr std::size_t ONE_WRITE_FRAME_LEN = std::size_t{16} * 1024;

// The stream ended inside a frame's header (also what a reader sees when the peer finished
// its side without another frame).
inline constexpr std::string_view EARLY_EOF_TEXT = "early eof";
// The stream ended inside a frame's body.
inline constexpr std::string_view UNEXPECTED_EOF_TEXT = "unexpected end of file";
// A write accepted no bytes.
inline constexpr std::string_view WRITE_ZERO_TEXT = "write zero";

// The one failure of framing, typed sending and typed receiving. Its texts reach logs and
// people.
class FrameError {
public:
  // The stream failed: "stream i/o: {error}".
  struct Io {
    base::Error error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // A body over the limit: "a frame of {length} bytes exceeds the limit".
  struct TooLarge {
    std::uint64_t length = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // A message that does not encode, or a body that does not decode: "decode: {error} (...)".
  struct Codec {
    base::Error error;
    friend bool operator==(const Codec&, const Codec&) = default;
  };
  using Variant = std::variant<Io, TooLarge, Codec>;

  FrameError(Io io) : value_(std::move(io)) {}
  FrameError(TooLarge too_large) : value_(too_large) {}
  FrameError(Codec codec) : value_(std::move(codec)) {}

  const Variant& value() const { return value_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&value_); }

  // The Display text.
  std::string to_string() const;
  // The general error, with this as its reason. Its chain reads as the Display text: "stream
  // i/o" above the stream error's own layers; "decode" above the codec error's layers, the
  // last of which ends with the note on versions; the one TooLarge text. Its kind is the
  // stream error's kind for Io and InvalidData otherwise.
  base::Error to_error() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

private:
  Variant value_;
};

// A stream that must be told where a message ends, such as the packed form of the agent
// stream: after each frame, it sends the block that it holds so that every frame leaves at
// once. Other streams need nothing.
template <class Stream>
concept MessageEndingStream = requires(Stream& stream) {
  { stream.end_message() } -> std::same_as<asio::awaitable<base::Result<void>>>;
};

namespace detail {

// Which part of a frame a read fills, for naming an early end of the stream.
enum class FramePart { Header, Body };

base::Error write_zero_error();
base::Error read_error(const boost::system::error_code& code, FramePart part);

// Writes all of `bytes`, retrying partial and interrupted writes.
template <class Stream>
asio::awaitable<base::Result<void>> write_all(Stream& stream, base::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto [code, count] = co_await stream.async_write_some(
        asio::buffer(bytes.data() + written, bytes.size() - written),
        asio::as_tuple(asio::use_awaitable));
    written += count;
    if (code == asio::error::interrupted) {
      continue;
    }
    if (code) {
      co_return base::error_from_code(code);
    }
    if (count == 0) {
      co_return write_zero_error();
    }
  }
  co_return base::ok();
}

// Fills `size` bytes at `data`; an end of stream before that is an error, named as the
// header's or the body's.
template <class Stream>
asio::awaitable<base::Result<void>> read_exact(Stream& stream, std::uint8_t* data, std::size_t size,
                                               FramePart part) {
  std::size_t filled = 0;
  while (filled < size) {
    auto [code, count] = co_await stream.async_read_some(asio::buffer(data + filled, size - filled),
                                                         asio::as_tuple(asio::use_awaitable));
    filled += count;
    if (code == asio::error::interrupted) {
      continue;
    }
    if (code) {
      co_return read_error(code, part);
    }
    if (count == 0) {
      // A stream that reports neither data nor an error has nothing more to give.
      co_return read_error(asio::error::eof, part);
    }
  }
  co_return base::ok();
}

// The header of a frame whose body is `length` bytes (at most MAX_FRAME_LEN).
inline std::array<std::uint8_t, FRAME_HEADER_LEN> frame_header(std::size_t length) {
  const auto value = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// `body` behind its header, for one write.
inline base::Bytes framed(base::ByteView body) {
  const std::array<std::uint8_t, FRAME_HEADER_LEN> header = frame_header(body.size());
  base::Bytes frame(FRAME_HEADER_LEN + body.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + FRAME_HEADER_LEN);
  return frame;
}

// A frame read so far: the first `header_filled` bytes of its header, then, once the header is
// in and its length checked, the first `body_filled` bytes of its body of `length` bytes. The
// body's buffer grows by doubling, never past the length, so memory follows the data.
struct PartialFrame {
  std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
  std::size_t header_filled = 0;
  std::optional<std::uint32_t> length;
  base::Bytes body;
  std::size_t body_filled = 0;
};

// Takes the length from the whole header once: TooLarge beyond the smaller of `limit` and
// MAX_FRAME_LEN, before any of the body is read. A length of 0 allocates nothing.
inline base::Result<void> take_frame_length(PartialFrame& partial, std::size_t limit) {
  if (partial.length) {
    return base::ok();
  }
  const auto& header = partial.header;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > std::min(limit, MAX_FRAME_LEN)) {
    return FrameError(FrameError::TooLarge{length}).to_error();
  }
  partial.length = length;
  partial.body.resize(std::min<std::size_t>(length, INITIAL_BODY_BUFFER));
  return base::ok();
}

// Room for the next bytes of the body; only once its length is known.
inline asio::mutable_buffer body_room(PartialFrame& partial) {
  if (partial.body_filled == partial.body.size()) {
    partial.body.resize(std::min<std::size_t>(*partial.length, 2 * partial.body.size()));
  }
  return asio::buffer(partial.body.data() + partial.body_filled,
                      partial.body.size() - partial.body_filled);
}

// Reads what `partial` lacks of its frame, waiting for it, and returns the body. Fails as
// `read_frame`.
template <class Stream>
asio::awaitable<base::Result<base::Bytes>> read_rest_of_frame(Stream& stream, std::size_t limit,
                                                              PartialFrame partial) {
  if (auto got =
          co_await read_exact(stream, partial.header.data() + partial.header_filled,
                              partial.header.size() - partial.header_filled, FramePart::Header);
      !got) {
    co_return FrameError(FrameError::Io{std::move(got.error())}).to_error();
  }
  partial.header_filled = partial.header.size();
  if (auto sized = take_frame_length(partial, limit); !sized) {
    co_return std::move(sized.error());
  }
  while (partial.body_filled < *partial.length) {
    auto [code, count] =
        co_await stream.async_read_some(body_room(partial), asio::as_tuple(asio::use_awaitable));
    partial.body_filled += count;
    if (code == asio::error::interrupted) {
      continue;
    }
    if (code || count == 0) {
      co_return FrameError(FrameError::Io{read_error(
                               code ? code : make_error_code(asio::error::eof), FramePart::Body)})
          .to_error();
    }
  }
  co_return std::move(partial.body);
}

} // namespace detail

// A send stream whose write can end it once the write took every byte (`async_write_last`),
// as the transport's can.
template <class Stream>
concept LastWriteStream = requires(Stream& stream, asio::const_buffer bytes) {
  stream.async_write_last(bytes, asio::as_tuple(asio::use_awaitable));
};

// Writes one frame with `body` with write-all semantics: a body of at most ONE_WRITE_FRAME_LEN
// bytes in one write with its header, a larger one as the header's write and the body's;
// then ends the message on a `MessageEndingStream`.
// Fails with TooLarge (nothing written) when `body` exceeds MAX_FRAME_LEN, and with Io when a
// write fails, accepts no bytes (kind WriteZero) or ending the message fails; once part of it
// is written the stream is then inside a frame and the caller gives it up.
template <class Stream>
asio::awaitable<base::Result<void>> write_frame(Stream& stream, base::ByteView body) {
  if (body.size() > MAX_FRAME_LEN) {
    co_return FrameError(FrameError::TooLarge{body.size()}).to_error();
  }
  const std::array<std::uint8_t, FRAME_HEADER_LEN> header = detail::frame_header(body.size());
  if (body.size() <= ONE_WRITE_FRAME_LEN) {
    const base::Bytes frame = detail::framed(body);
    if (auto written = co_await detail::write_all(stream, frame); !written) {
      co_return FrameError(FrameError::Io{std::move(written.error())}).to_error();
    }
  } else {
    if (auto written = co_await detail::write_all(stream, header); !written) {
      co_return FrameError(FrameError::Io{std::move(written.error())}).to_error();
    }
    if (auto written = co_await detail::write_all(stream, body); !written) {
      co_return FrameError(FrameError::Io{std::move(written.error())}).to_error();
    }
  }
  if constexpr (MessageEndingStream<Stream>) {
    if (auto ended = co_await stream.end_message(); !ended) {
      co_return FrameError(FrameError::Io{std::move(ended.error())}).to_error();
    }
  }
  co_return base::ok();
}

// Reads one frame and returns its body. The effective limit is the smaller of `limit` and
// MAX_FRAME_LEN; a larger announced length fails with TooLarge before any of the body is read
// (the stream is then unusable for frames). Fails with Io "early eof" when the stream ends
// inside the header, Io "unexpected end of file" inside the body, and Io with the stream's
// error otherwise.
template <class Stream>
asio::awaitable<base::Result<base::Bytes>> read_frame(Stream& stream, std::size_t limit) {
  detail::PartialFrame none;
  co_return co_await detail::read_rest_of_frame(stream, limit, std::move(none));
}

// Encodes `message` into one buffer and writes it with `write_frame`. Fails with Codec when it
// does not encode, else as `write_frame`. `message` must stay alive until the call completes.
template <class T, class Stream>
asio::awaitable<base::Result<void>> send_typed_message(Stream& stream, const T& message) {
  auto body = encode(message);
  if (!body) {
    co_return FrameError(FrameError::Codec{std::move(body.error())}).to_error();
  }
  co_return co_await write_frame(stream, *body);
}

// Reads one frame within `limit` and decodes its body as T; bytes after the message are
// ignored. Fails with Codec when the body does not decode, else as `read_frame`.
template <class T, class Stream>
asio::awaitable<base::Result<T>> receive_typed_message(Stream& stream, std::size_t limit) {
  auto body = co_await read_frame(stream, limit);
  if (!body) {
    co_return std::move(body.error());
  }
  auto message = decode<T>(*body);
  if (!message) {
    co_return FrameError(FrameError::Codec{std::move(message.error())}).to_error();
  }
  co_return std::move(*message);
}

// The form used on mesh streams: the limit is MAX_FRAME_LEN.
template <class T, class Stream>
asio::awaitable<base::Result<T>> receive_typed_message(Stream& stream) {
  co_return co_await receive_typed_message<T>(stream, MAX_FRAME_LEN);
}

// For message enums that newer programs extend: like `receive_typed_message`, but a frame
// that does not decode and starts with a variant index of at least `known_variants` (and
// below 2^32) is a kind that a newer program added; it is dropped and the next frame read.
// Fails with Codec for any other body that does not decode (including an empty one, or one
// whose leading integer does not end within 10 bytes), else as `read_frame`.
template <class T, class Stream>
asio::awaitable<base::Result<T>> receive_known_message(Stream& stream, std::size_t known_variants) {
  for (;;) {
    auto body = co_await read_frame(stream, MAX_FRAME_LEN);
    if (!body) {
      co_return std::move(body.error());
    }
    auto message = decode<T>(*body);
    if (message) {
      co_return std::move(*message);
    }
    auto index = leading_variant_index(*body);
    if (index && *index >= known_variants && *index < (std::uint64_t{1} << 32)) {
      continue;
    }
    co_return FrameError(FrameError::Codec{std::move(message.error())}).to_error();
  }
}

} // namespace quorvel::proto

template <> struct fmt::formatter<quorvel::proto::FrameError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvel::proto::FrameError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

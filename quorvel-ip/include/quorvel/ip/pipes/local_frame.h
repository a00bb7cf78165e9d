#pragma once
// The local pipe frame of the network service's pipe and the network helper's pipe.
//
// One frame carries either a raw IP packet or one typed message, so that one pipe carries the
// private network's packets and its control messages:
//
//   offset 0  u16 big-endian  body length, at most MAX_LOCAL_FRAME_LEN
//   offset 2  u8              kind: 0 packet, 1 message
//   offset 3  body            the packet's bytes, or the message in the binary encoding
//
// Reading takes the whole frame off the pipe before it looks at the kind, so after an unknown
// kind or a message that does not decode the pipe is at the start of the next frame; after a
// length over the limit it is not, and the caller drops the connection.

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"
#include "quorvel/proto/codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::ip {

enum class FrameKind : std::uint8_t {
  Packet = 0,  // one raw IP packet, passed on as bytes
  Message = 1, // one message of the pipe's message enum
};

inline constexpr std::size_t MAX_LOCAL_FRAME_LEN = 16384;
// The longest error text a reply carries: with the reply's encoding around it, it fits one
// frame.
inline constexpr std::size_t LONGEST_REPLY_TEXT = MAX_LOCAL_FRAME_LEN - 256;

// `text` cut to at most LONGEST_REPLY_TEXT bytes, at the start of a character: a long error
// reaches the caller cut rather than failing the write, which would end the connection and
// lose the error.
std::string fit_reply_text(std::string text);

inline constexpr std::string_view MESSAGE_TOO_LONG = "a message that is too long";
inline constexpr std::string_view MESSAGE_OF_UNKNOWN_KIND = "a message of an unknown kind";
inline constexpr std::string_view MESSAGE_NOT_KNOWN = "a message that is not known";

struct Packet {
  base::Bytes bytes;
  friend bool operator==(const Packet&, const Packet&) = default;
};

// What one frame carries on a pipe whose messages are `Message`.
template <class Message> using LocalItem = std::variant<Packet, Message>;

namespace detail {
base::Result<void> append_local_frame(base::Bytes& out, FrameKind kind, base::ByteView body);
base::Error local_read_error(const boost::system::error_code& code);
} // namespace detail

// Appends one frame to `out`, for the caller to write whole. Fails, appending nothing, with
// kind InvalidData "a message that is too long" for a body over the limit, and with the
// encoder's error, its layers and kind as they are, when the message cannot be encoded.
template <class Message>
base::Result<void> write_local_frame(base::Bytes& out, const LocalItem<Message>& item) {
  if (const auto* packet = std::get_if<Packet>(&item)) {
    return detail::append_local_frame(out, FrameKind::Packet, packet->bytes);
  }
  auto body = proto::encode(std::get<Message>(item));
  if (!body) {
    return std::move(body.error());
  }
  return detail::append_local_frame(out, FrameKind::Message, *body);
}

namespace detail {
// What a whole frame of `kind` with `body` carries.
template <class Message>
base::Result<LocalItem<Message>> local_item_of(std::uint8_t kind, base::Bytes body) {
  switch (kind) {
  case static_cast<std::uint8_t>(FrameKind::Packet):
    return LocalItem<Message>(Packet{std::move(body)});
  case static_cast<std::uint8_t>(FrameKind::Message): {
    auto message = proto::decode<Message>(body);
    if (!message) {
      return base::Error(std::string(MESSAGE_NOT_KNOWN), base::ErrorKind::InvalidData);
    }
    return LocalItem<Message>(std::move(*message));
  }
  default:
    return base::Error(std::string(MESSAGE_OF_UNKNOWN_KIND), base::ErrorKind::InvalidData);
  }
}
// A frame's header: its body's length (two bytes, big-endian) and its kind.
inline constexpr std::size_t LOCAL_FRAME_HEADER_SIZE = 3;

inline std::size_t announced_length(const std::uint8_t* header) {
  return std::size_t{header[0]} << 8 | header[1];
}

// The length that the header waiting in the buffer of `stream` (one with `in_avail` and `peek`)
// announces; none while the buffer holds less than a header.
template <class Stream> std::optional<std::size_t> buffered_frame_length(Stream& stream) {
  std::array<std::uint8_t, LOCAL_FRAME_HEADER_SIZE> header{};
  if (stream.in_avail() < header.size()) {
    return std::nullopt;
  }
  boost::system::error_code unused;
  (void)stream.peek(boost::asio::buffer(header), unused);
  return announced_length(header.data());
}
} // namespace detail

// Reads one frame. Fails with kind UnexpectedEof "early eof" when the pipe ends inside the
// frame, kind InvalidData with one of the three texts above, or the pipe's own error.
//
// On a buffered stream (one with `in_avail` and `peek`, as boost::asio::buffered_read_stream
// has), a frame that is already whole in the buffer is taken from it at once: a busy pipe
// holds many frames, and each asynchronous read would be a trip through the executor.
template <class Message, class Stream>
boost::asio::awaitable<base::Result<LocalItem<Message>>> read_local_frame(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, detail::LOCAL_FRAME_HEADER_SIZE> header{};
  // (The synchronous calls need the stream under the buffer to read synchronously too, though
  // they never do here.)
  if constexpr (requires(boost::system::error_code& code) {
                  stream.in_avail();
                  stream.peek(asio::buffer(header), code);
                  stream.next_layer().read_some(asio::buffer(header), code);
                }) {
    if (const std::optional<std::size_t> length = detail::buffered_frame_length(stream)) {
      if (*length > MAX_LOCAL_FRAME_LEN) {
        co_return base::Error(std::string(MESSAGE_TOO_LONG), base::ErrorKind::InvalidData);
      }
      if (stream.in_avail() >= header.size() + *length) {
        // Both reads copy out of the buffer and never touch the pipe.
        boost::system::error_code unused;
        (void)asio::read(stream, asio::buffer(header), unused);
        base::Bytes body = packet_buffer(*length);
        (void)asio::read(stream, asio::buffer(body), unused);
        co_return detail::local_item_of<Message>(header[2], std::move(body));
      }
    }
  }
  auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error) {
    co_return detail::local_read_error(header_error);
  }
  const std::size_t length = detail::announced_length(header.data());
  if (length > MAX_LOCAL_FRAME_LEN) {
    co_return base::Error(std::string(MESSAGE_TOO_LONG), base::ErrorKind::InvalidData);
  }
  base::Bytes body = packet_buffer(length);
  auto [body_error, body_read] =
      co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_error) {
    co_return detail::local_read_error(body_error);
  }
  co_return detail::local_item_of<Message>(header[2], std::move(body));
}

// Whether a whole frame waits in the buffer of `stream` (one with `in_avail` and `peek`), so
// that `read_local_frame` takes it without reading the pipe.
template <class Stream> bool has_whole_local_frame(Stream& stream) {
  const std::optional<std::size_t> length = detail::buffered_frame_length(stream);
  return length && stream.in_avail() >= detail::LOCAL_FRAME_HEADER_SIZE + *length;
}

// Reads frames as `read_local_frame` does, with its failures, through a buffer of its own: a
// frame that arrived whole takes one read of the pipe, and the bytes after it wait in the
// buffer for the next call. The stream must outlive the reader.
template <class Message, class Stream> class LocalFrameReader {
public:
  explicit LocalFrameReader(Stream& stream) : stream_(stream) {}

  boost::asio::awaitable<base::Result<LocalItem<Message>>> next() {
    namespace asio = boost::asio;
    for (;;) {
      const std::size_t held = end_ - start_;
      if (held >= HEADER_SIZE) {
        const std::size_t length = detail::announced_length(buffer_.data() + start_);
        if (length > MAX_LOCAL_FRAME_LEN) {
          co_return base::Error(std::string(MESSAGE_TOO_LONG), base::ErrorKind::InvalidData);
        }
        if (held >= HEADER_SIZE + length) {
          const std::uint8_t kind = buffer_[start_ + 2];
          const auto body_start =
              buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + HEADER_SIZE);
          base::Bytes body(body_start, body_start + static_cast<std::ptrdiff_t>(length));
          start_ += HEADER_SIZE + length;
          co_return detail::local_item_of<Message>(kind, std::move(body));
        }
      }
      // The frame's missing part is read after what is held, moved to the buffer's start.
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ -= start_;
      start_ = 0;
      auto [error, read] = co_await stream_.async_read_some(
          asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
          asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return detail::local_read_error(error);
      }
      end_ += read;
    }
  }

private:
  static constexpr std::size_t HEADER_SIZE = detail::LOCAL_FRAME_HEADER_SIZE;
  Stream& stream_;
  // Room for the longest frame; the held bytes are [start_, end_).
  std::array<std::uint8_t, HEADER_SIZE + MAX_LOCAL_FRAME_LEN> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

} // namespace quorvel::ip

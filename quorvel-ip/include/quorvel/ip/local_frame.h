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

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"
#include "quorvel/proto/codec.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::ip {

enum class FrameKind : std::uint8_t {
  Packet = 0,  // one raw IP packet, passed on as bytes
  Message = 1, // one message of the pipe's message enum
};

inline constexpr std::size_t MAX_LOCAL_FRAME_LEN = 16384;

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

// Reads one frame. Fails with kind UnexpectedEof "early eof" when the pipe ends inside the
// frame, kind InvalidData with one of the three texts above, or the pipe's own error.
template <class Message, class Stream>
boost::asio::awaitable<base::Result<LocalItem<Message>>> read_local_frame(Stream& stream) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 3> header{};
  auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error) {
    co_return detail::local_read_error(header_error);
  }
  std::size_t length = std::size_t{header[0]} << 8 | header[1];
  if (length > MAX_LOCAL_FRAME_LEN) {
    co_return base::Error(std::string(MESSAGE_TOO_LONG), base::ErrorKind::InvalidData);
  }
  base::Bytes body(length, 0);
  auto [body_error, body_read] =
      co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_error) {
    co_return detail::local_read_error(body_error);
  }
  switch (header[2]) {
  case static_cast<std::uint8_t>(FrameKind::Packet):
    co_return LocalItem<Message>(Packet{std::move(body)});
  case static_cast<std::uint8_t>(FrameKind::Message): {
    auto message = proto::decode<Message>(body);
    if (!message) {
      co_return base::Error(std::string(MESSAGE_NOT_KNOWN), base::ErrorKind::InvalidData);
    }
    co_return LocalItem<Message>(std::move(*message));
  }
  default:
    co_return base::Error(std::string(MESSAGE_OF_UNKNOWN_KIND), base::ErrorKind::InvalidData);
  }
}

} // namespace quorvel::ip

#pragma once
// One frame written or read under a time limit: written with its header and body in one write,
// and on streams that can say what they hold already, without a timer when that is enough.

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace quorvel::proto {

// A send stream with a write that never waits (`async_write_now`): it takes what the stream
// has room for at once, and nothing while it is full.
template <class Stream>
concept NowWriteStream = requires(Stream& stream, std::array<asio::const_buffer, 2> bytes) {
  stream.async_write_now(bytes, asio::as_tuple(asio::use_awaitable));
};

// A receive stream with a read that never waits (`async_read_now`): it takes what was received
// already, and nothing while nothing was and the stream has not ended.
template <class Stream>
concept NowReadStream = requires(Stream& stream, asio::mutable_buffer bytes) {
  stream.async_read_now(bytes, asio::as_tuple(asio::use_awaitable));
};

// A send stream whose write never waits and ends the stream once it took every byte
// (`async_write_last_now`), as the transport's.
template <class Stream>
concept NowLastWriteStream = requires(Stream& stream, asio::const_buffer bytes) {
  stream.async_write_last_now(bytes, asio::as_tuple(asio::use_awaitable));
};

namespace detail {

// The frame `header` and `body` after its first `written` bytes, as buffers of one write.
inline std::array<asio::const_buffer, 2>
frame_left(const std::array<std::uint8_t, FRAME_HEADER_LEN>& header, base::ByteView body,
           std::size_t written) {
  const std::size_t written_head = std::min(written, header.size());
  const std::size_t written_body = written - written_head;
  return {asio::buffer(header.data() + written_head, header.size() - written_head),
          asio::buffer(body.data() + written_body, body.size() - written_body)};
}

// Writes what is left of the frame `header` and `body` after its first `written` bytes, with
// write-all semantics, each write offered what is left of both.
template <class Stream>
asio::awaitable<base::Result<void>>
write_header_and_body(Stream& stream, std::array<std::uint8_t, FRAME_HEADER_LEN> header,
                      base::ByteView body, std::size_t written) {
  const std::size_t size = header.size() + body.size();
  while (written < size) {
    const std::array<asio::const_buffer, 2> left = frame_left(header, body, written);
    auto outcome = co_await stream.async_write_some(left, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code failed = std::get<0>(outcome);
    const std::size_t taken = std::get<1>(outcome);
    written += taken;
    if (failed == asio::error::interrupted) {
      continue;
    }
    if (failed) {
      co_return FrameError(FrameError::Io{base::error_from_code(failed)}).to_error();
    }
    if (taken == 0) {
      co_return FrameError(FrameError::Io{write_zero_error()}).to_error();
    }
  }
  co_return base::ok();
}

// The frame `header` and `body` after its first `written` bytes, under `with_time_limit`; on a
// `NowWriteStream` offered whole to the write that never waits first (see `write_frame_within`).
template <class Stream>
asio::awaitable<base::Result<void>>
write_frame_left_within(base::Clock& clock, base::Clock::duration limit, Stream& stream,
                        std::array<std::uint8_t, FRAME_HEADER_LEN> header, base::ByteView body,
                        std::size_t written, std::string text) {
  if constexpr (NowWriteStream<Stream>) {
    const std::array<asio::const_buffer, 2> left = frame_left(header, body, written);
    auto outcome = co_await stream.async_write_now(left, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code failed = std::get<0>(outcome);
    written += std::get<1>(outcome);
    if (failed && failed != asio::error::interrupted) {
      co_return FrameError(FrameError::Io{base::error_from_code(failed)}).to_error();
    }
    if (written == header.size() + body.size()) {
      co_return base::ok();
    }
  }
  asio::awaitable<base::Result<void>> writing =
      write_header_and_body(stream, header, body, written);
  co_return co_await with_time_limit(clock, limit, std::move(writing), std::move(text));
}

// Reads into `part` of `partial` what `stream` received already, until that part is whole or
// nothing more has come: true when the rest has to be waited for. The body's length must be
// known before it is read.
template <NowReadStream Stream>
asio::awaitable<base::Result<bool>> read_part_now(Stream& stream, PartialFrame& partial,
                                                  FramePart part) {
  for (;;) {
    asio::mutable_buffer room;
    std::size_t* filled = nullptr;
    switch (part) {
    case FramePart::Header:
      room = asio::buffer(partial.header.data() + partial.header_filled,
                          partial.header.size() - partial.header_filled);
      filled = &partial.header_filled;
      break;
    case FramePart::Body:
      room = partial.body_filled < *partial.length ? body_room(partial) : asio::mutable_buffer{};
      filled = &partial.body_filled;
      break;
    }
    if (room.size() == 0) {
      co_return false;
    }
    auto [code, count] = co_await stream.async_read_now(room, asio::as_tuple(asio::use_awaitable));
    *filled += count;
    if (code && code != asio::error::interrupted) {
      co_return FrameError(FrameError::Io{read_error(code, part)}).to_error();
    }
    if (!code && count == 0) {
      co_return true;
    }
  }
}

} // namespace detail

// `write_frame` under `with_time_limit` (TimedOut with `text` once `limit` passes on `clock`),
// with the header in the body's write however large the body: a watch writes a frame at every
// change, and a write of the header on its own costs every watcher a trip to its connection
// and back. On a `NowWriteStream` the whole frame is first offered to the write that never
// waits, and only what it did not take is written against the limit: a watcher whose stream
// has room then costs no timer, and one that stopped reading is still ended by the limit. For
// streams that take a buffer sequence and end no messages, as the transport's.
template <class Stream>
  requires(!MessageEndingStream<Stream>)
asio::awaitable<base::Result<void>> write_frame_within(base::Clock& clock,
                                                       base::Clock::duration limit, Stream& stream,
                                                       base::ByteView body, std::string text) {
  if (body.size() > MAX_FRAME_LEN) {
    co_return FrameError(FrameError::TooLarge{body.size()}).to_error();
  }
  const std::array<std::uint8_t, FRAME_HEADER_LEN> header = detail::frame_header(body.size());
  asio::awaitable<base::Result<void>> writing =
      detail::write_frame_left_within(clock, limit, stream, header, body, 0, std::move(text));
  co_return co_await std::move(writing);
}

// One frame in one buffer, its header first, of the body that `encode_body` appends to the
// buffer it is given (after room for the header): `encode_frame` with a writer of its own, for
// a caller that writes parts of the body encoded already. Fails as `encode_body` does, and with
// TooLarge when the body exceeds MAX_FRAME_LEN.
template <class EncodeBody>
base::Result<base::Bytes> encode_frame_by(EncodeBody&& encode_body, std::size_t expected = 0) {
  // Encoded behind room for the header, which is filled in once the length is known.
  base::Bytes frame;
  frame.reserve(std::max(expected, FRAME_HEADER_LEN));
  frame.resize(FRAME_HEADER_LEN);
  if (base::Result<void> encoded = encode_body(frame); !encoded) {
    return std::move(encoded.error());
  }
  const std::size_t length = frame.size() - FRAME_HEADER_LEN;
  if (length > MAX_FRAME_LEN) {
    return FrameError(FrameError::TooLarge{length}).to_error();
  }
  const std::array<std::uint8_t, FRAME_HEADER_LEN> header = detail::frame_header(length);
  std::copy(header.begin(), header.end(), frame.begin());
  return frame;
}

// `message` encoded as one frame in one buffer, its header first: for a writer that offers the
// same frame to many streams (`transport::async_write_now_to_each`) and has each one's rest
// written on its own. Room for `expected` bytes is taken at once, where a caller that frames
// many like messages knows their size from the last: a buffer grown byte by byte is made again
// at every doubling. Fails as `encode` does, and with TooLarge when the body exceeds
// MAX_FRAME_LEN.
template <class T>
base::Result<base::Bytes> encode_frame(const T& message, std::size_t expected = 0) {
  return encode_frame_by([&message](base::Bytes& frame) { return encode_into(message, frame); },
                         expected);
}

// Writes what is left of `frame` (one whole frame, as `encode_frame` makes it) after its first
// `written` bytes as `write_frame_within` writes a whole one (TimedOut with `text` once `limit`
// passes).
template <class Stream>
  requires(!MessageEndingStream<Stream>)
asio::awaitable<base::Result<void>>
write_frame_rest_within(base::Clock& clock, base::Clock::duration limit, Stream& stream,
                        base::ByteView frame, std::size_t written, std::string text) {
  if (written >= frame.size()) {
    co_return base::ok();
  }
  std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
  std::copy_n(frame.begin(), FRAME_HEADER_LEN, header.begin());
  asio::awaitable<base::Result<void>> writing = detail::write_frame_left_within(
      clock, limit, stream, header, frame.subspan(FRAME_HEADER_LEN), written, std::move(text));
  co_return co_await std::move(writing);
}

// `write_frame_and_finish` under `with_time_limit` (TimedOut with `text` once `limit` passes on
// `clock`). On a `NowLastWriteStream` a frame of at most ONE_WRITE_FRAME_LEN bytes is first
// offered whole, with the stream's end, to the write that never waits, and only what it did not
// take is written against the limit: an answer to a stream with room costs no timer. Fails as
// `write_frame_and_finish` otherwise; after a failure or the limit the caller still finishes
// the stream if it wants it ended.
template <FinishableSendStream Stream>
asio::awaitable<base::Result<void>>
write_frame_and_finish_within(base::Clock& clock, base::Clock::duration limit, Stream& stream,
                              base::ByteView body, std::string text) {
  if constexpr (NowLastWriteStream<Stream>) {
    if (body.size() <= ONE_WRITE_FRAME_LEN) {
      base::Bytes frame = detail::framed(body);
      const base::Result<std::size_t> taken =
          detail::bytes_taken(co_await stream.async_write_last_now(
              asio::buffer(frame), asio::as_tuple(asio::use_awaitable)));
      if (!taken) {
        co_return taken.error();
      }
      if (*taken == frame.size()) {
        co_return base::ok();
      }
      asio::awaitable<base::Result<void>> rest =
          detail::write_rest_and_finish(stream, std::move(frame), *taken);
      co_return co_await with_time_limit(clock, limit, std::move(rest), std::move(text));
    }
  }
  asio::awaitable<base::Result<void>> writing = write_frame_and_finish(stream, body);
  co_return co_await with_time_limit(clock, limit, std::move(writing), std::move(text));
}

// `read_frame` under `with_time_limit` (TimedOut with `text` once `limit` passes on `clock`).
// On a `NowReadStream` the frame is first taken from what the stream received already, and
// only what had not come yet is read against the limit: a request that came whole, as most do
// in the packet that opened its stream, costs no timer, and a sender that stalls is still ended
// by the limit. Fails as `read_frame` otherwise.
template <class Stream>
asio::awaitable<base::Result<base::Bytes>>
read_frame_within(base::Clock& clock, base::Clock::duration limit, Stream& stream,
                  std::size_t max_len, std::string text) {
  detail::PartialFrame partial;
  if constexpr (NowReadStream<Stream>) {
    base::Result<bool> waiting =
        co_await detail::read_part_now(stream, partial, detail::FramePart::Header);
    if (waiting && !*waiting) {
      if (auto sized = detail::take_frame_length(partial, max_len); !sized) {
        co_return std::move(sized.error());
      }
      waiting = co_await detail::read_part_now(stream, partial, detail::FramePart::Body);
    }
    if (!waiting) {
      co_return std::move(waiting.error());
    }
    if (!*waiting) {
      co_return std::move(partial.body);
    }
  }
  asio::awaitable<base::Result<base::Bytes>> reading =
      detail::read_rest_of_frame(stream, max_len, std::move(partial));
  co_return co_await with_time_limit(clock, limit, std::move(reading), std::move(text));
}

} // namespace quorvel::proto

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

// Writes what is left of the frame `header` and `body` after its first `written` bytes, with
// write-all semantics, each write offered what is left of both.
template <class Stream>
asio::awaitable<base::Result<void>>
write_header_and_body(Stream& stream, std::array<std::uint8_t, FRAME_HEADER_LEN> header,
                      base::ByteView body, std::size_t written) {
  base::ByteView head(header);
  const std::size_t written_head = std::min(written, head.size());
  head = head.subspan(written_head);
  body = body.subspan(written - written_head);
  while (!head.empty() || !body.empty()) {
    const std::array<asio::const_buffer, 2> left = {asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    auto outcome = co_await stream.async_write_some(left, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code failed = std::get<0>(outcome);
    const std::size_t taken = std::get<1>(outcome);
    const std::size_t from_head = std::min(taken, head.size());
    head = head.subspan(from_head);
    body = body.subspan(taken - from_head);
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
  std::size_t written = 0;
  if constexpr (NowWriteStream<Stream>) {
    const std::array<asio::const_buffer, 2> whole = {asio::buffer(header),
                                                     asio::buffer(body.data(), body.size())};
    auto outcome = co_await stream.async_write_now(whole, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code failed = std::get<0>(outcome);
    written = std::get<1>(outcome);
    if (failed && failed != asio::error::interrupted) {
      co_return FrameError(FrameError::Io{base::error_from_code(failed)}).to_error();
    }
    if (written == header.size() + body.size()) {
      co_return base::ok();
    }
  }
  asio::awaitable<base::Result<void>> writing =
      detail::write_header_and_body(stream, header, body, written);
  co_return co_await with_time_limit(clock, limit, std::move(writing), std::move(text));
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
    bool waiting = false;
    while (!waiting && partial.header_filled < partial.header.size()) {
      auto [code, count] = co_await stream.async_read_now(
          asio::buffer(partial.header.data() + partial.header_filled,
                       partial.header.size() - partial.header_filled),
          asio::as_tuple(asio::use_awaitable));
      partial.header_filled += count;
      if (code && code != asio::error::interrupted) {
        co_return FrameError(FrameError::Io{detail::read_error(code, detail::FramePart::Header)})
            .to_error();
      }
      waiting = !code && count == 0;
    }
    if (!waiting) {
      if (auto sized = detail::take_frame_length(partial, max_len); !sized) {
        co_return std::move(sized.error());
      }
    }
    while (!waiting && partial.body_filled < partial.length.value_or(0)) {
      auto [code, count] = co_await stream.async_read_now(detail::body_room(partial),
                                                          asio::as_tuple(asio::use_awaitable));
      partial.body_filled += count;
      if (code && code != asio::error::interrupted) {
        co_return FrameError(FrameError::Io{detail::read_error(code, detail::FramePart::Body)})
            .to_error();
      }
      waiting = !code && count == 0;
    }
    if (!waiting) {
      co_return std::move(partial.body);
    }
  }
  asio::awaitable<base::Result<base::Bytes>> reading =
      detail::read_rest_of_frame(stream, max_len, std::move(partial));
  co_return co_await with_time_limit(clock, limit, std::move(reading), std::move(text));
}

} // namespace quorvel::proto

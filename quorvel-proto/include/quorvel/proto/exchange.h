#pragma once
// The two shapes of conversation built from frames: request-answer and watch.
//
// Request-answer, on one fresh bidirectional stream of an open connection:
//
//     asking side                         serving side
//     open stream
//     request frame              ---->
//     finish the send half       ---->    (sees the end after the one frame)
//                                <----    answer frame
//     release both halves
//
// Watch: the same opening, then the serving side sends a frame for every event until the
// stream ends; an uploading watch (`open_uploading_watch`) keeps its send half instead of
// finishing it, and the asking side sends a frame for every upload on it. A reader task
// (`pump_watch_stream`) turns the frames into a bounded queue of WATCH_QUEUE_SLOTS items; while it
// is full the reader does not read, so a slow consumer slows the serving side through the stream's
// flow control instead of growing memory.
//
// Failures are error chains: an outer text naming the step around its cause (the connection's
// error, or the `FrameError`). Nothing is retried here, and the operations have no time limit
// of their own: a caller that wants one runs them under `with_time_limit`.

#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel::proto {

inline constexpr std::string_view OPENING_STREAM_TEXT = "opening stream";
inline constexpr std::string_view READING_CONTROL_ANSWER_TEXT =
    "reading the control plane's answer";
inline constexpr std::string_view READING_CONTROL_RESPONSE_TEXT = "reading control response";
inline constexpr std::string_view MACHINE_ANSWERED_ELSE_TEXT =
    "the machine answered something else";
inline constexpr std::string_view WATCH_ENDED_TEXT = "the control plane ended the watch";

// How many items a watch queue holds before its reader waits.
inline constexpr std::size_t WATCH_QUEUE_SLOTS = 4;

// A send half whose end the other side can see: after `finish`, the peer reads the end of
// the stream once it has read what was sent. Finishing does not wait for the peer; it fails
// with the stream's error.
template <class Send>
concept FinishableSendStream = requires(Send& send) {
  { send.finish() } -> std::same_as<asio::awaitable<base::Result<void>>>;
};

// A bidirectional stream that splits into its two halves, so that each goes to its own
// owner: `std::move(stream).split()` gives the send half (first) and the receive half
// (second). Releasing (destroying) a half gives that half of the stream up.
template <class Stream>
concept SplittableBiStream = requires(Stream stream) {
  typename decltype(std::move(stream).split())::first_type;
  typename decltype(std::move(stream).split())::second_type;
} && FinishableSendStream<typename decltype(std::declval<Stream>().split())::first_type>;

// The stream that `open_bi` of a connection gives.
template <class Connection>
using OpenedBiStream =
    typename decltype(std::declval<Connection&>().open_bi())::value_type::value_type;
template <class Connection>
using SendStreamOf =
    typename decltype(std::declval<OpenedBiStream<Connection>>().split())::first_type;
template <class Connection>
using RecvStreamOf =
    typename decltype(std::declval<OpenedBiStream<Connection>>().split())::second_type;

// A connection that opens bidirectional streams, as the transport's does: `open_bi` is an
// awaitable of a Result of a splittable stream, whose send half is an Asio write stream that
// can be finished and whose receive half is an Asio read stream. `open_bi` fails with the
// connection's error.
template <class Connection>
concept BiStreamConnection = requires(Connection& connection) {
  {
    connection.open_bi()
  } -> std::same_as<asio::awaitable<base::Result<OpenedBiStream<Connection>>>>;
} && SplittableBiStream<OpenedBiStream<Connection>>;

namespace detail {

// The bytes a write took, from its outcome; Io when it failed.
inline base::Result<std::size_t>
bytes_taken(const std::tuple<boost::system::error_code, std::size_t>& outcome) {
  if (const boost::system::error_code failed = std::get<0>(outcome)) {
    return FrameError(FrameError::Io{base::error_from_code(failed)}).to_error();
  }
  return std::get<1>(outcome);
}

// Writes what is left of `frame` after its first `taken` bytes, then finishes the stream. Fails
// as `write_frame_and_finish`.
template <FinishableSendStream Stream>
asio::awaitable<base::Result<void>> write_rest_and_finish(Stream& stream, base::Bytes frame,
                                                          std::size_t taken) {
  if (auto written = co_await write_all(stream, base::ByteView(frame).subspan(taken)); !written) {
    co_return FrameError(FrameError::Io{std::move(written.error())}).to_error();
  }
  co_return co_await stream.finish();
}

} // namespace detail

// Writes one frame as `write_frame` does and finishes the stream after it. On a
// `LastWriteStream` a frame of up to ONE_WRITE_FRAME_LEN and the finish are one operation, so
// that they leave in one packet, and the peer's reader sees the end with the frame: a write
// and a finish of their own would each send a packet, and a reader that stops after the frame
// would ask the writer to stop sending. Fails as `write_frame`, or with the stream's error of
// finishing.
template <FinishableSendStream Stream>
asio::awaitable<base::Result<void>> write_frame_and_finish(Stream& stream, base::ByteView body) {
  if constexpr (LastWriteStream<Stream>) {
    if (body.size() <= ONE_WRITE_FRAME_LEN) {
      base::Bytes frame = detail::framed(body);
      const base::Result<std::size_t> taken = detail::bytes_taken(co_await stream.async_write_last(
          asio::buffer(frame), asio::as_tuple(asio::use_awaitable)));
      if (!taken) {
        co_return taken.error();
      }
      if (*taken == frame.size()) {
        co_return base::ok();
      }
      // The stream had room for part of it: the rest as any write, then the finish.
      co_return co_await detail::write_rest_and_finish(stream, std::move(frame), *taken);
    }
  }
  if (auto written = co_await write_frame(stream, body); !written) {
    co_return written;
  }
  co_return co_await stream.finish();
}

namespace detail {

// One request-answer exchange; an empty text adds no outer layer.
template <class Answer, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<Answer>>
exchange(Connection& connection, Request request, std::string_view opening_text,
         std::string_view reading_text, std::size_t answer_limit = MAX_FRAME_LEN) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    if (opening_text.empty()) {
      co_return std::move(stream.error());
    }
    co_return std::move(stream.error()).context("{}", opening_text);
  }
  // Not a structured binding: g++ 12 mishandles bound names in coroutine frames.
  auto halves = std::move(*stream).split();
  auto body = encode(request);
  if (!body) {
    co_return FrameError(FrameError::Codec{std::move(body.error())}).to_error();
  }
  if (auto sent = co_await write_frame_and_finish(halves.first, *body); !sent) {
    co_return std::move(sent.error());
  }
  auto answer = co_await receive_typed_message<Answer>(halves.second, answer_limit);
  if (!answer) {
    base::Error error = std::move(answer.error());
    if (reading_text.empty()) {
      co_return error;
    }
    co_return std::move(error).context("{}", reading_text);
  }
  // Nothing more is read: whatever follows the answer (the serving side's finish) is left.
  co_return std::move(*answer);
}

} // namespace detail

// One request-answer exchange with the control plane on one of its protocols other than
// the control protocol itself; returns the decoded answer. An answer that reports a refusal
// is still an answer. Fails with "opening stream" around the connection's error, the
// `FrameError` of sending, the stream's error of finishing, or "reading the control plane's
// answer" around the `FrameError` of receiving. `connection` must outlive the call.
template <class Answer, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<Answer>> request_control_answer(Connection& connection,
                                                             Request request) {
  return detail::exchange<Answer>(connection, std::move(request), OPENING_STREAM_TEXT,
                                  READING_CONTROL_ANSWER_TEXT);
}

// The same exchange on the control protocol; reading fails with "reading control response".
template <class Reply, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<Reply>> send_control_request(Connection& connection, Request request) {
  return detail::exchange<Reply>(connection, std::move(request), OPENING_STREAM_TEXT,
                                 READING_CONTROL_RESPONSE_TEXT);
}

// The same exchange without outer texts, as the update service is asked: failures are the
// connection's error, the `FrameError` or the stream's error as they are.
template <class Answer, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<Answer>> ask(Connection& connection, Request request) {
  return detail::exchange<Answer>(connection, std::move(request), {}, {});
}

// `ask` with a smaller limit on the answer's frame: a longer answer fails with TooLarge before
// any of it is read.
template <class Answer, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<Answer>> ask(Connection& connection, Request request,
                                          std::size_t answer_limit) {
  return detail::exchange<Answer>(connection, std::move(request), {}, {}, answer_limit);
}

// `ask` for a machine behind a forwarded port or name: an answer that `expected` does not
// accept fails with "the machine answered something else".
template <class Answer, BiStreamConnection Connection, class Request, class Accepts>
  requires std::predicate<Accepts&, const Answer&>
asio::awaitable<base::Result<Answer>> ask_machine(Connection& connection, Request request,
                                                  Accepts expected) {
  auto answer = co_await ask<Answer>(connection, std::move(request));
  if (answer && !expected(*answer)) {
    co_return base::Error(std::string(MACHINE_ANSWERED_ELSE_TEXT), base::ErrorKind::InvalidData);
  }
  co_return answer;
}

// Runs `operation` against `limit` on `clock`. When the limit passes first, the operation is
// cancelled (its streams are released before this returns) and the result is nullopt; when
// the operation finishes first, its result is returned unchanged. Also nullopt if the wait
// itself is cancelled.
template <class T>
asio::awaitable<std::optional<T>> within_time_limit(base::Clock& clock, base::Clock::duration limit,
                                                    asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || clock.wait_for(limit));
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

// The same for a fallible operation: when the limit passes first, fails with kind TimedOut
// and the caller's `text` ("the control plane did not answer in time").
template <class T>
asio::awaitable<base::Result<T>> with_time_limit(base::Clock& clock, base::Clock::duration limit,
                                                 asio::awaitable<base::Result<T>> operation,
                                                 std::string text) {
  auto outcome = co_await within_time_limit(clock, limit, std::move(operation));
  if (!outcome) {
    co_return base::Error(std::move(text), base::ErrorKind::TimedOut);
  }
  co_return std::move(*outcome);
}

// The queue between a watch's reader task and its consumer: each item is an event, or the
// failure that ended the watch (always the last item).
template <class Event>
using WatchChannel =
    asio::experimental::channel<void(boost::system::error_code, base::Result<Event>)>;

// The consumer's end of a watch queue. Dropping it (or `close`) tells the reader task to stop
// at its next send, without putting anything more; drop it on the executor that runs the
// watch.
template <class Event> class WatchQueue {
public:
  explicit WatchQueue(std::shared_ptr<WatchChannel<Event>> channel)
      : channel_(std::move(channel)) {}
  WatchQueue(WatchQueue&& other) noexcept
      : channel_(std::move(other.channel_)), ended_(other.ended_) {}
  WatchQueue& operator=(WatchQueue&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
      ended_ = other.ended_;
    }
    return *this;
  }
  WatchQueue(const WatchQueue&) = delete;
  WatchQueue& operator=(const WatchQueue&) = delete;
  ~WatchQueue() { close(); }

  // The next item, waiting for it if none is queued: an event, or the failure that ended the
  // watch; nullopt once the queue has ended (after that failure, or after `close`), and for a
  // wait that was cancelled, which takes nothing and leaves the queue as it was.
  asio::awaitable<std::optional<base::Result<Event>>> next() {
    if (ended_ || !channel_) {
      co_return std::nullopt;
    }
    auto [code, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      if (!channel_ || code != asio::experimental::error::channel_cancelled) {
        ended_ = true;
      }
      co_return std::nullopt;
    }
    if (!item) {
      ended_ = true;
    }
    co_return std::move(item);
  }

  // Whether the queue gives nothing more.
  bool ended() const { return ended_ || !channel_; }

  // Ends the queue from the consumer's side; a reader waiting to send stops at once.
  void close() {
    if (channel_) {
      // Cancel wakes a waiting sender; close refuses later sends. Close alone would leave a
      // sender that waits for a free slot waiting for ever.
      channel_->cancel();
      channel_->close();
      channel_.reset();
    }
    ended_ = true;
  }

private:
  std::shared_ptr<WatchChannel<Event>> channel_;
  bool ended_ = false;
};

// The reader task of a watch: reads events from `recv` (with `receive_known_message` when
// `known_variants` is given, else `receive_typed_message`, both within MAX_FRAME_LEN) and puts
// each into `queue`, waiting for a free slot. The first failure of the stream goes into the
// queue as "the control plane ended the watch" around the `FrameError`, as the last item.
// Stops there, or when the consumer has dropped the queue, and then releases `recv`. When the
// task itself is cancelled it puts the failure in only if a slot is free. Always returns
// success; everything it learns goes into the queue. Runs as a task of its own.
template <class Event, class RecvStream>
asio::awaitable<base::Result<void>>
pump_watch_stream(RecvStream recv, std::shared_ptr<WatchChannel<Event>> queue,
                  std::optional<std::size_t> known_variants = std::nullopt) {
  // This task handles its own cancellation: a cancelled read ends the watch like any failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Two statements rather than one conditional: g++ 12 mishandles co_await inside ?:.
    base::Result<Event> event = FrameError(FrameError::TooLarge{}).to_error();
    if (known_variants) {
      event = co_await receive_known_message<Event>(recv, *known_variants);
    } else {
      event = co_await receive_typed_message<Event>(recv);
    }
    if (!event) {
      base::Error failure = std::move(event.error()).context("{}", WATCH_ENDED_TEXT);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        (void)queue->try_send(boost::system::error_code{}, std::move(failure));
        co_return base::ok();
      }
      (void)co_await queue->async_send(boost::system::error_code{}, std::move(failure),
                                       asio::as_tuple(asio::use_awaitable));
      co_return base::ok();
    }
    auto [code] = co_await queue->async_send(boost::system::error_code{}, std::move(*event),
                                             asio::as_tuple(asio::use_awaitable));
    if (code) {
      // The consumer dropped the queue, or this task is stopping.
      co_return base::ok();
    }
  }
}

namespace detail {

// Opens a watch's stream and sends `request` on it: "opening stream" around the connection's
// error, or the `FrameError` of sending.
template <BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<std::pair<SendStreamOf<Connection>, RecvStreamOf<Connection>>>>
send_watch_request(Connection& connection, const Request& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::move(stream.error()).context("{}", OPENING_STREAM_TEXT);
  }
  auto halves = std::move(*stream).split();
  if (auto sent = co_await send_typed_message(halves.first, request); !sent) {
    co_return std::move(sent.error());
  }
  co_return std::move(halves);
}

// Starts `pump_watch_stream` on `recv` as a task on the calling coroutine's executor.
template <class Event, class RecvStream>
asio::awaitable<WatchQueue<Event>> start_watch_reader(RecvStream recv,
                                                      std::optional<std::size_t> known_variants) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<WatchChannel<Event>>(executor, WATCH_QUEUE_SLOTS);
  base::spawn(executor, "watch reader",
              pump_watch_stream<Event>(std::move(recv), channel, known_variants),
              [](base::Result<void>) {});
  co_return WatchQueue<Event>(std::move(channel));
}

} // namespace detail

// Opens a watch: opens a stream (failure: "opening stream" around the connection's error),
// sends `request` (failure: the `FrameError`) and finishes the send half (failure: the
// stream's error), then starts `pump_watch_stream` as a task on the calling coroutine's
// executor and returns the consumer's end of its queue. `connection` must outlive the call;
// the reader task owns the receive half.
template <class Event, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<WatchQueue<Event>>>
open_watch(Connection& connection, Request request,
           std::optional<std::size_t> known_variants = std::nullopt) {
  auto halves = co_await detail::send_watch_request(connection, request);
  if (!halves) {
    co_return std::move(halves.error());
  }
  if (auto finished = co_await halves->first.finish(); !finished) {
    co_return std::move(finished.error());
  }
  co_return co_await detail::start_watch_reader<Event>(std::move(halves->second), known_variants);
}

// A watch whose asking side keeps its send half for uploads: it writes one frame per upload
// on `uploads` (`send_typed_message`) and finishes or drops it when it stops uploading, which
// leaves the events flowing.
template <class Event, class SendStream> struct UploadingWatch {
  WatchQueue<Event> events;
  SendStream uploads;
};

// Opens a watch as `open_watch` does, but leaves the send half open and returns it with the
// queue. Fails as `open_watch` does, except that nothing is finished.
template <class Event, BiStreamConnection Connection, class Request>
asio::awaitable<base::Result<UploadingWatch<Event, SendStreamOf<Connection>>>>
open_uploading_watch(Connection& connection, Request request,
                     std::optional<std::size_t> known_variants = std::nullopt) {
  auto halves = co_await detail::send_watch_request(connection, request);
  if (!halves) {
    co_return std::move(halves.error());
  }
  WatchQueue<Event> events =
      co_await detail::start_watch_reader<Event>(std::move(halves->second), known_variants);
  co_return UploadingWatch<Event, SendStreamOf<Connection>>{std::move(events),
                                                            std::move(halves->first)};
}

} // namespace quorvel::proto

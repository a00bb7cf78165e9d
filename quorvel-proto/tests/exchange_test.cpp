/*
 * Runs request, time-limit and watch calls over real Unix socket pairs and checks their answers,
 * error chains, byte counts and stream release. FakeConnection makes a socket pair for each
 * stream, returns one end to the asking code as a send and a receive half, and passes the other to
 * a callback built by ServingSides, which plays the peer as a coroutine. Both sides share the
 * fixture's io_context, so nothing moves until a test drives it, either to the end of an exchange
 * or until no handler is ready. WatchTest adds a queue that must be opened before items are taken
 * from it.
 */
#include "quorvel/proto/exchange.h"

#include "scripted_stream.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quorvel::proto {
namespace {
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hex;
using testing::run_to_end;
using Socket = asio::local::stream_protocol::socket;

// The halves of one end of a Unix socket pair; finishing shuts the write side down.
struct SocketSend {
  // Shared with the receive half, so the descriptor closes only when both halves are gone.
  // FakeConnection keeps just a weak pointer, which is how it notices that.
  std::shared_ptr<Socket> socket;

  using executor_type = Socket::executor_type;
  executor_type get_executor() { return socket->get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket->async_write_some(buffers, std::forward<Token>(token));
  }
  // Only the write direction is shut: the peer reads end of file while the receive half can still
  // take an answer. The non-throwing overload is used so that a failure comes back as a Result.
  base::Result<void> finish() {
    boost::system::error_code code;
    socket->shutdown(Socket::shutdown_send, code);
    if (code) {
      return base::error_from_code(code);
    }
    return base::ok();
  }
};

// Reads go through a wrapper that adds each completed count to a total shared with the connection,
// which lets a test tell how far the asking side has read.
struct SocketRecv {
  std::shared_ptr<Socket> socket;
  // Bytes this half has taken from the stream.
  std::shared_ptr<std::size_t> received;

  using executor_type = Socket::executor_type;
  executor_type get_executor() { return socket->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The initiation may start later than this call, for instance when an awaitable is first
    // awaited, so the socket, counter and buffers are passed as arguments for it to keep instead
    // of being captured by reference.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<Socket> socket, std::shared_ptr<std::size_t> received,
           const Buffers& buffers) {
          // The caller's executor and cancellation slot stay with the read.
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Looked up before the handler is moved into the lambda below. The lambda has no
          // associations of its own, so without the two binds a cancellation would not reach the
          // socket read and the completion could run on the wrong executor.
          auto executor = asio::get_associated_executor(handler, socket->get_executor());
          socket->async_read_some(
              buffers,
              asio::bind_cancellation_slot(
                  slot, asio::bind_executor(executor, [handler = std::move(handler),
                                                       received](boost::system::error_code code,
                                                                 std::size_t count) mutable {
                    *received += count;
                    // Runs after the count is added, so code resumed by the handler already sees
                    // the new total.
                    std::move(handler)(code, count);
                  })));
        },
        token, socket, received, buffers);
  }
};

// A connection whose streams are Unix socket pairs; `serve` gets the serving side's end of
// each new stream.
class FakeConnection {
public:
  using SendStream = SocketSend;
  using RecvStream = SocketRecv;
  using Serve = std::function<void(Socket)>;

  // The io_context is held by reference and must outlive the connection. The callback may be empty
  // if the connection is closed before a stream is opened.
  FakeConnection(asio::io_context& io, Serve serve) : io_(io), serve_(std::move(serve)) {}

  asio::awaitable<base::Result<BiStream<SocketSend, SocketRecv>>> open_bi() {
    // Checked before anything is created: a refused open adds no entry to the opened list and
    // never calls the callback, which the closed-connection tests leave empty.
    if (closed_) {
      co_return base::Error("the connection was closed", base::ErrorKind::ConnectionReset);
    }
    auto client = std::make_shared<Socket>(io_);
    Socket server(io_);
    asio::local::connect_pair(*client, server);
    // A weak entry, so that this list does not keep the stream alive. Once this coroutine ends,
    // the two returned halves are the owners of the client socket.
    opened_.push_back(client);
    serve_(std::move(server));
    co_return BiStream<SocketSend, SocketRecv>{SocketSend{client}, SocketRecv{client, received_}};
  }

  void close() { closed_ = true; }
  // Entries are never removed, so released streams still count.
  std::size_t streams_opened() const { return opened_.size(); }
  // Every stream's halves have been given up by the asking side.
  bool all_released() const {
    // True also when no stream was opened, as after a refused open.
    return std::all_of(opened_.begin(), opened_.end(),
                       [](const std::weak_ptr<Socket>& socket) { return socket.expired(); });
  }
  // Total over all streams of this connection, frame headers included.
  std::size_t bytes_received() const { return *received_; }

private:
  asio::io_context& io_;
  Serve serve_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Socket>> opened_;
  std::shared_ptr<std::size_t> received_ = std::make_shared<std::size_t>(0);
};
// Reports a mismatch with the interface here, at compile time, before the templates are
// instantiated with this type.
static_assert(BiStreamConnection<FakeConnection>);

struct Question {
  std::string text;
};
// First alternative of Answer, so its variant index is 0: the payload bytes 00 05 decode to a Yes
// with detail 5. The defaulted comparison is what allows whole Answer values to be compared.
struct Yes {
  std::uint32_t detail = 0;
  friend bool operator==(const Yes&, const Yes&) = default;
};
struct No {
  std::string why;
  friend bool operator==(const No&, const No&) = default;
};
using Answer = std::variant<Yes, No>;

// Serving sides, each run as a task of the test's context.
class ServingSides {
public:
  explicit ServingSides(asio::io_context& io) : io_(io) {}

  // An exception escaping a serving coroutine is thrown again from the completion handler, so it
  // surfaces in the code running the io_context instead of being lost.
  template <class Body> void start(Body body) {
    asio::co_spawn(io_, std::move(body), [](std::exception_ptr exception) {
      if (exception) {
        std::rethrow_exception(exception);
      }
    });
  }

  // Reads the request, answers, then finishes its side.
  FakeConnection::Serve answer_then_finish(Answer answer) {
    // The answer is captured by copy because the callback runs once for each stream and may be
    // used again, as when a second exchange follows on the same connection.
    return [this, answer](Socket socket) {
      start(answer_body(std::move(socket), answer, requests));
    };
  }

  // Reads the request and finishes its side without answering.
  FakeConnection::Serve finish_without_answer() {
    return [this](Socket socket) {
      start(finish_body(std::move(socket)));
    };
  }

  // Sends raw bytes after reading the request.
  FakeConnection::Serve send_raw(base::Bytes bytes) {
    return [this, bytes](Socket socket) {
      start(raw_body(std::move(socket), bytes));
    };
  }

  // Holds the stream open and never answers.
  FakeConnection::Serve never_answer() {
    return [this](Socket socket) {
      // Keeping the socket is what makes the peer silent: if it were destroyed on return, the
      // asking side would read end of file instead of waiting.
      held.push_back(std::move(socket));
    };
  }

  // Sends `count` events without reading the request; then either finishes its side or
  // closes with the request unread, which resets the stream.
  enum class End { Finish, Reset };
  // Events carry the details 0 to count - 1 in order, so a lost or reordered event shows up as a
  // wrong number.
  FakeConnection::Serve send_events(std::uint32_t count, End end) {
    return [this, count, end](Socket socket) {
      start(events_body(std::move(socket), count, end));
    };
  }

  // Request texts in the order they were read, filled by answer_body through a reference; this
  // object must therefore outlive those tasks.
  std::vector<std::string> requests;
  std::vector<Socket> held;

private:
  // The bodies take everything by value: a coroutine outlives the call that made it.
  static asio::awaitable<void> answer_body(Socket socket, Answer answer,
                                           std::vector<std::string>& requests) {
    auto request = co_await receive_typed_message<Question>(socket);
    // A request that fails to decode leaves a marker, so a check on the list fails visibly and the
    // empty result is never dereferenced.
    requests.push_back(request ? request->text : "unreadable");
    (void)co_await send_typed_message(socket, answer);
    socket.shutdown(Socket::shutdown_send);
  }

  static asio::awaitable<void> finish_body(Socket socket) {
    (void)co_await receive_typed_message<Question>(socket);
    // End of file arrives where the frame header was due, which the asking side reports as "early
    // eof".
    socket.shutdown(Socket::shutdown_send);
  }

  // The bytes are a by-value parameter, so they live in the coroutine frame and the buffer stays
  // valid for the whole write. The socket closes when the coroutine ends, so the peer meets end of
  // file after these bytes.
  static asio::awaitable<void> raw_body(Socket socket, base::Bytes bytes) {
    (void)co_await receive_typed_message<Question>(socket);
    (void)co_await asio::async_write(socket, asio::buffer(bytes),
                                     asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> events_body(Socket socket, std::uint32_t count, End end) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // A failed send means the asking side has gone, so the remaining events are dropped quietly.
      if (!co_await send_typed_message(socket, Answer{Yes{i}})) {
        co_return;
      }
    }
    if (end == End::Reset) {
      // Closing with the request unread makes the peer's next read fail with a reset.
      socket.close();
      co_return;
    }
    socket.shutdown(Socket::shutdown_send);
    // Reading on takes the request off the socket, so that closing does not turn into a reset, and
    // keeps this end open until the asking side finishes or lets go of the stream.
    std::array<std::uint8_t, 64> sink{};
    for (;;) {
      auto [code, count_read] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (code) {
        co_return;
      }
    }
  }

  asio::io_context& io_;
};

// Runs every ready handler without blocking, and repeats because one handler may make another
// ready. A plain run() would wait on a read that is still pending. The restart clears the stopped
// state left when an earlier run ran out of work.
void run_until_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() != 0) {
  }
}

class ExchangeTest : public ::testing::Test {
protected:
  asio::io_context io_;
  // Declared after the io_context and so destroyed before it: the held sockets must be closed
  // while their context still exists.
  ServingSides serving_{io_};
};

TEST_F(ExchangeTest, AnAnswerIsReturnedAndTheServingSidesFinishIsNeverRead) {
  FakeConnection connection(io_, serving_.answer_then_finish(No{"not today"}));
  auto answer = run_to_end(io_, request_control_answer<Answer>(connection, Question{"may I?"}));
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, Answer{No{"not today"}});
  EXPECT_THAT(serving_.requests, ElementsAre("may I?"));
  EXPECT_TRUE(connection.all_released());
  // A header of 4 bytes, then 11 of payload: the variant index, a length byte and the 9 characters
  // of "not today".
  EXPECT_EQ(connection.bytes_received(), 4u + 11u) << "read past the answer";

  // The connection carries further exchanges.
  auto again = run_to_end(io_, send_control_request<Answer>(connection, Question{"again"}));
  // The same callback serves a second socket pair, so ending one exchange must leave the
  // connection usable.
  ASSERT_TRUE(again);
  EXPECT_EQ(connection.streams_opened(), 2u);
}

// Each row names the expected error chain from the outermost text inwards. The same failure goes
// through calls with and without outer texts, to show which layer adds them.
TEST_F(ExchangeTest, FailuresCarryTheOuterTextOfTheirStep) {
  using Exchange = std::function<asio::awaitable<base::Result<Answer>>(FakeConnection&)>;
  const Exchange control_answer = [](FakeConnection& c) {
    return request_control_answer<Answer>(c, Question{"q"});
  };
  const Exchange control_request = [](FakeConnection& c) {
    return send_control_request<Answer>(c, Question{"q"});
  };
  const Exchange plain = [](FakeConnection& c) {
    return ask<Answer>(c, Question{"q"});
  };

  // An entry in chain is only the start of the expected text, since the variant's printed type
  // name varies between standard libraries.
  struct Case {
    std::string name;
    Exchange exchange;
    FakeConnection::Serve serve;
    bool closed;
    std::vector<std::string> chain;
  };
  // The raw rows are frames with a big-endian length. 01 00 00 01 is 16777217, one more than 2^24,
  // and is refused although only one payload byte follows. 00 00 00 01 05 is a complete one-byte
  // frame whose index 5 matches neither alternative.
  const std::vector<Case> cases = {
      {"finish without answer",
       control_answer,
       serving_.finish_without_answer(),
       false,
       {"reading the control plane's answer", "stream i/o", "early eof"}},
      {"finish without answer on the control protocol",
       control_request,
       serving_.finish_without_answer(),
       false,
       {"reading control response", "stream i/o", "early eof"}},
      {"an answer one byte over the maximum",
       control_answer,
       serving_.send_raw(hex("01 00 00 01 00")),
       false,
       {"reading the control plane's answer", "a frame of 16777217 bytes exceeds the limit"}},
      {"an answer that does not decode",
       control_request,
       serving_.send_raw(hex("00 00 00 01 05")),
       false,
       {"reading control response", "decode",
        "variant index 5 is beyond the 2 variants of std::variant<quorvel::proto::"}},
      {"a closed connection",
       control_answer,
       {},
       true,
       {"opening stream", "the connection was closed"}},
      {"without outer texts: finish without answer",
       plain,
       serving_.finish_without_answer(),
       false,
       {"stream i/o", "early eof"}},
      {"without outer texts: a closed connection", plain, {}, true, {"the connection was closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection connection(io_, c.serve);
    if (c.closed) {
      connection.close();
    }
    auto answer = run_to_end(io_, c.exchange(connection));
    ASSERT_FALSE(answer);
    std::vector<std::string> chain = answer.error().chain();
    // Equal sizes are asserted first because the loop indexes both lists by the same counter.
    ASSERT_EQ(chain.size(), c.chain.size()) << answer.error().chain_text();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_THAT(chain[i], ::testing::StartsWith(c.chain[i]));
    }
    EXPECT_TRUE(connection.all_released());
  }
}

TEST_F(ExchangeTest, AMachineThatAnswersAnotherVariantIsRefused) {
  // The predicate judges the decoded answer: Yes{7} passes and comes back whole, while
  // No{"closed"} decodes properly but is replaced by an error with a single text.
  auto expects_yes = [](const Answer& answer) {
    return std::holds_alternative<Yes>(answer);
  };

  FakeConnection agrees(io_, serving_.answer_then_finish(Yes{7}));
  auto yes = run_to_end(io_, ask_machine<Answer>(agrees, Question{"open"}, expects_yes));
  ASSERT_TRUE(yes) << yes.error().chain_text();
  EXPECT_EQ(*yes, Answer{Yes{7}});

  FakeConnection refuses(io_, serving_.answer_then_finish(No{"closed"}));
  auto other = run_to_end(io_, ask_machine<Answer>(refuses, Question{"open"}, expects_yes));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain(), std::vector<std::string>{"the machine answered something else"});
  EXPECT_TRUE(refuses.all_released());
}

TEST_F(ExchangeTest, ATimeLimitAbandonsTheExchangeAndReleasesItsStream) {
  // Time moves only through advance(), so the 30 second limits cost no real waiting and expire at
  // an exact point.
  base::ManualClock clock;
  const std::string text = "the control plane did not answer in time";
  {
    SCOPED_TRACE("a limit of 0");
    FakeConnection silent(io_, serving_.never_answer());
    auto answer = run_to_end(
        io_,
        with_time_limit(clock, 0s, request_control_answer<Answer>(silent, Question{"q"}), text));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), std::vector<std::string>{text});
    EXPECT_EQ(answer.error().kind(), base::ErrorKind::TimedOut);
    EXPECT_TRUE(silent.all_released());
  }
  {
    SCOPED_TRACE("a limit that passes on the clock");
    FakeConnection silent(io_, serving_.never_answer());
    std::optional<base::Result<Answer>> answer;
    // Spawned rather than run to its end, because the test has to move the clock while the
    // exchange is waiting. The callback writes to a local, so the task must finish before this
    // block does.
    base::spawn(
        io_.get_executor(), "asking",
        with_time_limit(clock, 30s, request_control_answer<Answer>(silent, Question{"q"}), text),
        [&](base::Result<Answer> result) { answer = std::move(result); });
    run_until_idle(io_);
    // At 29 of 30 seconds the exchange must still be waiting and holding its stream; the next
    // advance reaches exactly 30, which already counts as expired.
    clock.advance(29s);
    run_until_idle(io_);
    EXPECT_FALSE(answer);
    EXPECT_FALSE(silent.all_released());
    clock.advance(1s);
    io_.restart();
    // Returns only when no work is left, so it also shows that the abandoned read did not stay
    // pending.
    io_.run();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message(), text);
    EXPECT_TRUE(silent.all_released());
  }
  {
    SCOPED_TRACE("an answer before the limit");
    FakeConnection quick(io_, serving_.answer_then_finish(Yes{1}));
    auto answer = run_to_end(
        io_,
        with_time_limit(clock, 30s, request_control_answer<Answer>(quick, Question{"q"}), text));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(*answer, Answer{Yes{1}});
    EXPECT_EQ(clock.pending_waits(), 0u) << "the clock's wait outlived the race";
  }
  {
    SCOPED_TRACE("a plain receive under a limit");
    FakeConnection silent(io_, serving_.never_answer());
    // The test owns these halves itself, and they must outlive the receive, which works on a half
    // it was lent.
    auto streams = run_to_end(io_, silent.open_bi());
    ASSERT_TRUE(streams);
    auto received =
        run_to_end(io_, within_time_limit(clock, 0s, receive_typed_message<Answer>(streams->recv)));
    EXPECT_FALSE(received);
  }
}

// Splits a watch into two steps around one member queue: open() fills it and take() draws from it.
// Both stop when the context is idle, which leaves a blocked reader in place for the test to
// inspect.
class WatchTest : public ExchangeTest {
protected:
  // Opens a watch on `connection` in a task of its own; the queue lands in `queue_`.
  void open(FakeConnection& connection) {
    base::spawn(io_.get_executor(), "watching", open_watch<Answer>(connection, Question{"watch"}),
                [this](base::Result<WatchQueue<Answer>> queue) {
                  ASSERT_TRUE(queue) << queue.error().chain_text();
                  // The queue is moved into the fixture so that it outlives the opening task;
                  // dropping it would tell the reader to stop.
                  queue_.emplace(std::move(*queue));
                });
    run_until_idle(io_);
    ASSERT_TRUE(queue_);
  }

  // Takes up to `count` items, and stops at the end of the queue.
  std::vector<std::optional<base::Result<Answer>>> take(std::size_t count) {
    // The task refers to these locals and to the closure, so ask only for as many items as the
    // queue can deliver, or for its end, before the context goes idle.
    std::vector<std::optional<base::Result<Answer>>> items;
    auto taking = [&]() -> asio::awaitable<base::Result<void>> {
      for (std::size_t i = 0; i < count; ++i) {
        items.push_back(co_await queue_->next());
        // The empty item is stored before the loop breaks, so the end of the queue appears as the
        // last element and counts towards the size.
        if (!items.back()) {
          break;
        }
      }
      co_return base::ok();
    };
    base::spawn(io_.get_executor(), "taking", taking(), [](base::Result<void>) {});
    run_until_idle(io_);
    return items;
  }

  // Holds for the small details used here, 0 to 9, which take a single byte.
  static constexpr std::size_t EVENT_FRAME = 4 + 2; // header, variant index, detail

  std::optional<WatchQueue<Answer>> queue_;
};

TEST_F(WatchTest, AFullQueueStopsTheReaderAndLosesNothing) {
  FakeConnection connection(io_, serving_.send_events(10, ServingSides::End::Finish));
  open(connection);
  // Four events wait in the queue and the reader holds a fifth; the rest stay on the stream.
  EXPECT_EQ(connection.bytes_received(), 5 * EVENT_FRAME);
  EXPECT_FALSE(connection.all_released());

  // Twelve covers everything: ten events, one failure and the end marker. Taking items frees
  // space, which lets the reader fetch the five events still on the stream.
  auto items = take(12);
  ASSERT_EQ(items.size(), 12u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(items[i] && *items[i]) << i;
    EXPECT_EQ(**items[i], Answer{Yes{i}});
  }
  ASSERT_TRUE(items[10]);
  ASSERT_FALSE(*items[10]);
  EXPECT_EQ(
      items[10]->error().chain(),
      (std::vector<std::string>{"the control plane ended the watch", "stream i/o", "early eof"}));
  EXPECT_FALSE(items[11]) << "the queue ends after the failure";
  io_.run();
  EXPECT_TRUE(connection.all_released());
}

TEST_F(WatchTest, AResetStreamDeliversTheEventsThenOneFailureThenTheEnd) {
  FakeConnection connection(io_, serving_.send_events(3, ServingSides::End::Reset));
  open(connection);
  // Asks for more than there is: three events, the failure and the end make 5, so the loop stops
  // early.
  auto items = take(10);
  ASSERT_EQ(items.size(), 5u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(items[i] && *items[i]);
    EXPECT_EQ(**items[i], Answer{Yes{i}});
  }
  ASSERT_TRUE(items[3]);
  ASSERT_FALSE(*items[3]);
  // Only the prefix is compared, as the rest is the system's own wording; the kind below pins down
  // the cause.
  EXPECT_THAT(items[3]->error().chain_text(),
              ::testing::StartsWith("the control plane ended the watch: stream i/o: "));
  EXPECT_EQ(items[3]->error().kind(), base::ErrorKind::ConnectionReset);
  EXPECT_FALSE(items[4]);
  io_.run();
  EXPECT_TRUE(connection.all_released());
}

TEST_F(WatchTest, DroppingTheQueueStopsTheReaderAtItsNextSend) {
  FakeConnection connection(io_, serving_.send_events(10, ServingSides::End::Finish));
  open(connection);
  // Frees one place in the queue. The reader puts its fifth event there, reads a sixth and waits
  // again.
  auto first = take(1);
  ASSERT_EQ(first.size(), 1u);
  queue_.reset();
  // The reader wakes from its waiting send, stops and releases the stream.
  io_.run();
  EXPECT_TRUE(connection.all_released());
  // Six frames of 6 bytes make 36; a reader that carried on would reach 60.
  EXPECT_EQ(connection.bytes_received(), 6 * EVENT_FRAME)
      << "the reader read on after the queue was dropped";
}

TEST_F(WatchTest, OpeningOnAClosedConnectionFailsWithTheOuterText) {
  FakeConnection connection(io_, {});
  connection.close();
  std::optional<base::Result<WatchQueue<Answer>>> opened;
  // Spawned directly because the fixture's open() asserts success, and here the failure is the
  // result wanted.
  base::spawn(io_.get_executor(), "watching", open_watch<Answer>(connection, Question{"w"}),
              [&](base::Result<WatchQueue<Answer>> queue) { opened.emplace(std::move(queue)); });
  io_.run();
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().chain(),
            (std::vector<std::string>{"opening stream", "the connection was closed"}));
}

TEST_F(WatchTest, AKnownKindsWatchSkipsEventsOfNewerKinds) {
  // Index 2 is a kind this reader does not know; index 0 follows it.
  FakeConnection connection(io_, serving_.send_raw(hex("00 00 00 02 02 09  00 00 00 02 00 05")));
  // The last argument is the number of known kinds: index 2 is not below 2, so the frame 02 09 is
  // passed over, while 00 05 arrives as Yes{5}.
  base::spawn(io_.get_executor(), "watching",
              open_watch<Answer>(connection, Question{"watch"}, std::size_t{2}),
              [this](base::Result<WatchQueue<Answer>> queue) {
                ASSERT_TRUE(queue);
                queue_.emplace(std::move(*queue));
              });
  run_until_idle(io_);
  // The skipped frame leaves no item behind. After the one event come the failure, caused by the
  // serving side closing its socket, and the end.
  auto items = take(3);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0] && *items[0]);
  EXPECT_EQ(**items[0], Answer{Yes{5}});
  ASSERT_TRUE(items[1]);
  EXPECT_FALSE(*items[1]);
  EXPECT_FALSE(items[2]);
}

} // namespace
} // namespace quorvel::proto

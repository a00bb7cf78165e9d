// The request-answer and watch exchanges of the wire vocabulary, run over a real QUIC
// connection on loopback and over a connection of Unix socket pairs, which also shows what a
// real connection does not: the bytes the asking side read and whether it gave its halves up.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/testing/socket_pair_connection.h"
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/clock.h"

#include "../hex_text.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

static_assert(proto::BiStreamConnection<Connection>);
static_assert(proto::BiStreamConnection<proto::testing::SocketPairConnection>);

constexpr std::string_view EXCHANGE_PROTOCOL = "quorvel/exchange-test/1";

// Connections of Unix socket pairs; the serving side holds a plain socket.
class SocketPairLink {
public:
  using Connection = proto::testing::SocketPairConnection;
  using Served = proto::testing::Socket;
  using Serve = std::function<void(Served)>;
  // It tells whether the asking side released its halves and how much it read.
  static constexpr bool OBSERVES_ASKING_SIDE = true;

  explicit SocketPairLink(asio::io_context& io) : io_(io) {}

  Connection& connect(Serve serve) { return connections_.emplace_back(io_, std::move(serve)); }
  void close(Connection& connection) { connection.close(); }
  // The error of opening a stream on a closed connection.
  std::vector<std::string> closed_chain() const { return {std::string(Connection::CLOSED_TEXT)}; }
  base::ErrorKind reset_kind() const { return base::ErrorKind::ConnectionReset; }

  static asio::awaitable<void> finish(Served& served) {
    served.shutdown(Served::shutdown_send);
    co_return;
  }
  // Closing with bytes unread makes the peer's next read fail with a reset.
  static void reset(Served& served) { served.close(); }

  static bool all_released(const Connection& connection) { return connection.all_released(); }
  static std::size_t bytes_received(const Connection& connection) {
    return connection.bytes_received();
  }

private:
  asio::io_context& io_;
  std::deque<Connection> connections_;
};

// QUIC connections between two endpoints on 127.0.0.1; the serving side accepts each stream
// the asking side opens.
class QuicLink {
public:
  using Connection = transport::Connection;
  using Served = BiStream;
  using Serve = std::function<void(Served)>;
  static constexpr bool OBSERVES_ASKING_SIDE = false;
  static constexpr std::uint64_t RESET_CODE = 7;

  explicit QuicLink(asio::io_context& io)
      : io_(io), server_(bind(io, {std::string(EXCHANGE_PROTOCOL)})), client_(bind(io, {})) {}
  QuicLink(const QuicLink&) = delete;
  QuicLink& operator=(const QuicLink&) = delete;
  ~QuicLink() {
    testing::run(io_, close_all(server_, client_));
    EXPECT_TRUE(testing::drain(io_)) << "work left behind after both endpoints closed";
  }

  Connection& connect(Serve serve) {
    auto pair =
        testing::run(io_, testing::connect_pair(client_, server_, std::string(EXCHANGE_PROTOCOL)));
    EXPECT_TRUE(pair && *pair);
    testing::spawn(io_.get_executor(), accept_streams(pair->value().server, std::move(serve)));
    return connections_.emplace_back(pair->value().client);
  }
  void close(Connection& connection) { connection.close(0, "closed for the test"); }
  std::vector<std::string> closed_chain() const {
    return {"opening a stream", "closed: closed for the test (code 0)"};
  }
  base::ErrorKind reset_kind() const { return base::ErrorKind::Io; }

  static asio::awaitable<void> finish(Served& served) { (void)co_await served.send().finish(); }
  static void reset(Served& served) { served.send().reset(RESET_CODE); }

private:
  static Endpoint bind(asio::io_context& io, std::vector<std::string> protocols) {
    auto endpoint = Endpoint::bind(io.get_executor(), *SecretKey::generate(),
                                   testing::loopback_config(std::move(protocols)));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static asio::awaitable<void> accept_streams(Connection server, Serve serve) {
    for (;;) {
      auto stream = co_await server.accept_bi();
      if (!stream) {
        co_return;
      }
      serve(std::move(*stream));
    }
  }

  static asio::awaitable<void> close_all(Endpoint server, Endpoint client) {
    co_await client.close();
    co_await server.close();
  }

  asio::io_context& io_;
  Endpoint server_;
  Endpoint client_;
  std::deque<Connection> connections_;
};

struct Question {
  std::string text;
};
struct Yes {
  std::uint32_t detail = 0;
  friend bool operator==(const Yes&, const Yes&) = default;
};
struct No {
  std::string why;
  friend bool operator==(const No&, const No&) = default;
};
using Answer = std::variant<Yes, No>;

using Signal = asio::experimental::channel<void(boost::system::error_code)>;

// Serving sides, each run as a task of the test's context on the serving end of one stream.
// The text of the events that `send_until_stopped` sends, and the frame each takes: header,
// variant index, the text's length (3 bytes) and the text.
constexpr std::size_t LARGE_EVENT_TEXT = 60000;
constexpr std::size_t LARGE_EVENT_FRAME = 4 + 1 + 3 + LARGE_EVENT_TEXT;

template <class Link> class ServingSides {
public:
  using Served = typename Link::Served;
  using Serve = typename Link::Serve;

  explicit ServingSides(asio::io_context& io) : io_(io) {}

  // Reads the request, answers, then finishes its side.
  Serve answer_then_finish(Answer answer) {
    return [this, answer](Served served) {
      start(answer_body(std::move(served), answer, requests));
    };
  }

  // Reads the request, writes the answer as one frame under a time limit on `clock`, then
  // finishes its side; `written` holds what the write returned.
  Serve answer_within(Answer answer, base::Clock& clock,
                      std::shared_ptr<std::optional<base::Result<void>>> written) {
    return [this, answer, &clock, written](Served served) {
      start(answer_within_body(std::move(served), answer, clock, written));
    };
  }

  // Reads the request and finishes its side without answering.
  Serve finish_without_answer() {
    return [this](Served served) {
      start(finish_body(std::move(served)));
    };
  }

  // Sends raw bytes after reading the request.
  Serve send_raw(base::Bytes bytes) {
    return [this, bytes](Served served) {
      start(raw_body(std::move(served), bytes));
    };
  }

  // Reads the request, then holds the stream open and never answers.
  Serve never_answer() {
    return [this](Served served) {
      start(hold_body(std::move(served), requests, held));
    };
  }

  // Sends `count` events without reading the request, then finishes its side.
  Serve send_events(std::uint32_t count) {
    return [this, count](Served served) {
      start(events_body(std::move(served), count));
    };
  }

  // Sends `count` events, waits for `go`, then resets its side.
  Serve send_events_then_reset(std::uint32_t count, std::shared_ptr<Signal> go) {
    return [this, count, go](Served served) {
      start(events_then_reset_body(std::move(served), count, go));
    };
  }

  // Sends large events until its sending fails, which happens once the asking side has given
  // the stream up; then sets `stopped`.
  Serve send_until_stopped(std::shared_ptr<bool> stopped) {
    return [this, stopped](Served served) {
      start(until_stopped_body(std::move(served), stopped));
    };
  }

  // The control plane's side of a control watch: reads the `Watch` request (recorded as
  // "Watch" and the device's host name), then reads uploads and answers each with an audit
  // cursor whose log is the upload's kind; finishes its side when the uploads end.
  Serve control_plane_watch() {
    return [this](Served served) {
      start(control_watch_body(std::move(served), requests));
    };
  }

  std::vector<std::string> requests;
  std::vector<Served> held;

private:
  void start(asio::awaitable<void> body) { testing::spawn(io_.get_executor(), std::move(body)); }

  // The bodies take everything by value: a coroutine outlives the call that made it.
  static asio::awaitable<void> answer_body(Served served, Answer answer,
                                           std::vector<std::string>& requests) {
    auto request = co_await proto::receive_typed_message<Question>(served);
    requests.push_back(request ? request->text : "unreadable");
    (void)co_await proto::send_typed_message(served, answer);
    co_await Link::finish(served);
  }

  static asio::awaitable<void>
  answer_within_body(Served served, Answer answer, base::Clock& clock,
                     std::shared_ptr<std::optional<base::Result<void>>> written) {
    (void)co_await proto::receive_typed_message<Question>(served);
    base::Result<base::Bytes> body = proto::encode(answer);
    if (!body) {
      *written = std::move(body.error());
      co_return;
    }
    *written = co_await proto::write_frame_within(clock, 30s, served, *body, "too late");
    co_await Link::finish(served);
  }

  static asio::awaitable<void> finish_body(Served served) {
    (void)co_await proto::receive_typed_message<Question>(served);
    co_await Link::finish(served);
  }

  static asio::awaitable<void> raw_body(Served served, base::Bytes bytes) {
    (void)co_await proto::receive_typed_message<Question>(served);
    (void)co_await asio::async_write(served, asio::buffer(bytes),
                                     asio::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> hold_body(Served served, std::vector<std::string>& requests,
                                         std::vector<Served>& held) {
    auto request = co_await proto::receive_typed_message<Question>(served);
    requests.push_back(request ? request->text : "unreadable");
    held.push_back(std::move(served));
  }

  static asio::awaitable<void> events_body(Served served, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!co_await proto::send_typed_message(served, Answer{Yes{i}})) {
        co_return;
      }
    }
    co_await Link::finish(served);
    std::array<std::uint8_t, 64> sink{};
    for (;;) {
      auto [code, count_read] =
          co_await served.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (code) {
        co_return;
      }
    }
  }

  static asio::awaitable<void> events_then_reset_body(Served served, std::uint32_t count,
                                                      std::shared_ptr<Signal> go) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!co_await proto::send_typed_message(served, Answer{Yes{i}})) {
        co_return;
      }
    }
    // A reset drops what the peer has not read yet, so it waits until the events were taken.
    (void)co_await go->async_receive(asio::as_tuple(asio::use_awaitable));
    Link::reset(served);
  }

  static asio::awaitable<void> control_watch_body(Served served,
                                                  std::vector<std::string>& requests) {
    auto request = co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(served);
    const auto* watch =
        request ? std::get_if<proto::ControlRequest::Watch>(&request->request.value) : nullptr;
    requests.push_back(watch != nullptr ? "Watch " + watch->info.hostname : "another request");
    proto::WatchUploadReader reader(proto::UploadFrameLimit::Small, base::SystemClock::instance(),
                                    base::log::Logger("quorvel::transport::test"));
    for (;;) {
      auto upload = co_await reader.next(served);
      if (!upload) {
        break;
      }
      const proto::ControlWatchEvent cursor{
          proto::ControlWatchEvent::AuditCursor{upload->value.index(), 0, false}};
      if (!co_await proto::send_typed_message(served, cursor)) {
        co_return;
      }
    }
    co_await Link::finish(served);
  }

  static asio::awaitable<void> until_stopped_body(Served served, std::shared_ptr<bool> stopped) {
    // Large frames fill the stream's buffers and flow-control window in a few writes.
    const Answer event{No{std::string(LARGE_EVENT_TEXT, 'x')}};
    for (;;) {
      if (!co_await proto::send_typed_message(served, event)) {
        *stopped = true;
        co_return;
      }
    }
  }

  asio::io_context& io_;
};

// Runs `io` until `done` holds or the test hangs.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + testing::HUNG_TEST_LIMIT;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the test hung";
      return false;
    }
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return true;
}

void run_until_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() != 0) {
  }
}

template <class Link> class ExchangeTest : public ::testing::Test {
protected:
  using Connection = typename Link::Connection;

  template <class T> T run(asio::awaitable<T> task) {
    std::optional<T> result = testing::run(io_, std::move(task));
    EXPECT_TRUE(result) << "the task did not end";
    return std::move(result).value();
  }

  asio::io_context io_;
  // Before the link: closing the link ends the serving sides' waits, which still record
  // what they saw.
  ServingSides<Link> serving_{io_};
  Link link_{io_};
};

using Links = ::testing::Types<SocketPairLink, QuicLink>;

class LinkNames {
public:
  template <class T> static std::string GetName(int) {
    return std::is_same_v<T, QuicLink> ? "Quic" : "SocketPair";
  }
};

TYPED_TEST_SUITE(ExchangeTest, Links, LinkNames);

TYPED_TEST(ExchangeTest, AnAnswerIsReturnedAndTheServingSidesFinishIsNeverRead) {
  auto& connection = this->link_.connect(this->serving_.answer_then_finish(No{"not today"}));
  auto answer = this->run(proto::request_control_answer<Answer>(connection, Question{"may I?"}));
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, Answer{No{"not today"}});
  EXPECT_THAT(this->serving_.requests, ElementsAre("may I?"));
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    EXPECT_TRUE(TypeParam::all_released(connection));
    EXPECT_EQ(TypeParam::bytes_received(connection), 4u + 11u) << "read past the answer";
  }

  // The connection carries further exchanges.
  auto again = this->run(proto::send_control_request<Answer>(connection, Question{"again"}));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_THAT(this->serving_.requests, ElementsAre("may I?", "again"));
}

// A frame under a time limit goes out with its header in the body's write, and a body larger
// than the stream takes at once is written on until all of it is in; while the stream takes it
// the limit never passes, so the clock is never moved.
TYPED_TEST(ExchangeTest, AFrameWrittenUnderATimeLimitArrivesWhole) {
  base::ManualClock clock;
  const struct {
    const char* name;
    std::size_t text;
  } cases[] = {
      {"an empty text", 0},
      {"a body of more than one small write", proto::ONE_WRITE_FRAME_LEN + 1},
      {"a body larger than the stream's send buffer", std::size_t{5} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer sent{No{std::string(c.text, 'w')}};
    auto written = std::make_shared<std::optional<base::Result<void>>>();
    auto& connection = this->link_.connect(this->serving_.answer_within(sent, clock, written));
    auto answer = this->run(proto::ask<Answer>(connection, Question{"q"}, proto::MAX_FRAME_LEN));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(*answer, sent);
    ASSERT_TRUE(run_until(this->io_, [&] { return written->has_value(); }));
    EXPECT_TRUE(**written) << (*written)->error().chain_text();
  }
}

// A frame to a side that reads nothing fills what the stream buffers and then waits; the limit
// ends the write, with its text.
TYPED_TEST(ExchangeTest, AFrameToAReaderThatReadsNothingEndsWithTheLimit) {
  base::ManualClock clock;
  // More than the stream's send buffer and the reader's credit together.
  const Answer sent{No{std::string(std::size_t{12} << 20, 'w')}};
  auto written = std::make_shared<std::optional<base::Result<void>>>();
  auto& connection = this->link_.connect(this->serving_.answer_within(sent, clock, written));
  auto stream = this->run(connection.open_bi());
  ASSERT_TRUE(stream) << stream.error().chain_text();
  auto halves = std::move(*stream).split();
  ASSERT_TRUE(this->run(proto::send_typed_message(halves.first, Question{"q"})));
  ASSERT_TRUE(run_until(this->io_, [&] { return clock.pending_waits() == 1; }))
      << "the write never waited on its limit";
  clock.advance(29s);
  run_until_idle(this->io_);
  EXPECT_FALSE(written->has_value()) << "the write ended before its limit";
  clock.advance(1s);
  ASSERT_TRUE(run_until(this->io_, [&] { return written->has_value(); }));
  ASSERT_FALSE(**written);
  EXPECT_EQ((*written)->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ((*written)->error().message(), "too late");
}

TYPED_TEST(ExchangeTest, FailuresCarryTheOuterTextOfTheirStep) {
  using Connection = typename TypeParam::Connection;
  using Exchange = std::function<asio::awaitable<base::Result<Answer>>(Connection&)>;
  const Exchange control_answer = [](Connection& c) {
    return proto::request_control_answer<Answer>(c, Question{"q"});
  };
  const Exchange control_request = [](Connection& c) {
    return proto::send_control_request<Answer>(c, Question{"q"});
  };
  const Exchange plain = [](Connection& c) {
    return proto::ask<Answer>(c, Question{"q"});
  };
  const std::vector<std::string> closed = this->link_.closed_chain();
  std::vector<std::string> opening_closed = {"opening stream"};
  opening_closed.insert(opening_closed.end(), closed.begin(), closed.end());

  struct Case {
    std::string name;
    Exchange exchange;
    typename TypeParam::Serve serve;
    bool closed;
    std::vector<std::string> chain;
  };
  auto& serving = this->serving_;
  const std::vector<Case> cases = {
      {"finish without answer",
       control_answer,
       serving.finish_without_answer(),
       false,
       {"reading the control plane's answer", "stream i/o", "early eof"}},
      {"finish without answer on the control protocol",
       control_request,
       serving.finish_without_answer(),
       false,
       {"reading control response", "stream i/o", "early eof"}},
      {"an answer one byte over the maximum",
       control_answer,
       serving.send_raw(hex("01 00 00 01 00")),
       false,
       {"reading the control plane's answer", "a frame of 16777217 bytes exceeds the limit"}},
      {"an answer that does not decode",
       control_request,
       serving.send_raw(hex("00 00 00 01 05")),
       false,
       {"reading control response", "decode", "variant index 5 is beyond the 2 variants of"}},
      {"a closed connection", control_answer, {}, true, opening_closed},
      {"without outer texts: finish without answer",
       plain,
       serving.finish_without_answer(),
       false,
       {"stream i/o", "early eof"}},
      {"without outer texts: a closed connection", plain, {}, true, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& connection = this->link_.connect(c.serve);
    if (c.closed) {
      this->link_.close(connection);
    }
    auto answer = this->run(c.exchange(connection));
    ASSERT_FALSE(answer);
    std::vector<std::string> chain = answer.error().chain();
    ASSERT_EQ(chain.size(), c.chain.size()) << answer.error().chain_text();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_THAT(chain[i], StartsWith(c.chain[i]));
    }
    if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
      EXPECT_TRUE(TypeParam::all_released(connection));
    }
  }
}

TYPED_TEST(ExchangeTest, AMachineThatAnswersAnotherVariantIsRefused) {
  auto expects_yes = [](const Answer& answer) {
    return std::holds_alternative<Yes>(answer);
  };

  auto& agrees = this->link_.connect(this->serving_.answer_then_finish(Yes{7}));
  auto yes = this->run(proto::ask_machine<Answer>(agrees, Question{"open"}, expects_yes));
  ASSERT_TRUE(yes) << yes.error().chain_text();
  EXPECT_EQ(*yes, Answer{Yes{7}});

  auto& refuses = this->link_.connect(this->serving_.answer_then_finish(No{"closed"}));
  auto other = this->run(proto::ask_machine<Answer>(refuses, Question{"open"}, expects_yes));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain(), std::vector<std::string>{"the machine answered something else"});
}

TYPED_TEST(ExchangeTest, ATimeLimitAbandonsTheExchangeAndReleasesItsStream) {
  base::ManualClock clock;
  const std::string text = "the control plane did not answer in time";
  auto& serving = this->serving_;
  {
    SCOPED_TRACE("a limit of 0");
    auto& silent = this->link_.connect(serving.never_answer());
    auto answer = this->run(proto::with_time_limit(
        clock, 0s, proto::request_control_answer<Answer>(silent, Question{"q"}), text));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), std::vector<std::string>{text});
    EXPECT_EQ(answer.error().kind(), base::ErrorKind::TimedOut);
    if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
      EXPECT_TRUE(TypeParam::all_released(silent));
    }
  }
  {
    SCOPED_TRACE("a limit that passes on the clock");
    auto& silent = this->link_.connect(serving.never_answer());
    std::optional<base::Result<Answer>> answer;
    base::spawn(
        this->io_.get_executor(), "asking",
        proto::with_time_limit(clock, 30s,
                               proto::request_control_answer<Answer>(silent, Question{"q2"}), text),
        [&](base::Result<Answer> result) { answer = std::move(result); });
    ASSERT_TRUE(run_until(this->io_, [&] {
      return std::find(serving.requests.begin(), serving.requests.end(), "q2") !=
             serving.requests.end();
    })) << "the request did not reach the serving side";
    clock.advance(29s);
    run_until_idle(this->io_);
    EXPECT_FALSE(answer);
    if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
      EXPECT_FALSE(TypeParam::all_released(silent));
    }
    clock.advance(1s);
    ASSERT_TRUE(run_until(this->io_, [&] { return answer.has_value(); }));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message(), text);
    if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
      EXPECT_TRUE(TypeParam::all_released(silent));
    }
  }
  {
    SCOPED_TRACE("an answer before the limit");
    auto& quick = this->link_.connect(serving.answer_then_finish(Yes{1}));
    auto answer = this->run(proto::with_time_limit(
        clock, 30s, proto::request_control_answer<Answer>(quick, Question{"q"}), text));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(*answer, Answer{Yes{1}});
    EXPECT_EQ(clock.pending_waits(), 0u) << "the clock's wait outlived the race";
  }
  {
    SCOPED_TRACE("a plain receive under a limit");
    auto& silent = this->link_.connect(serving.never_answer());
    auto stream = this->run(silent.open_bi());
    ASSERT_TRUE(stream);
    auto halves = std::move(*stream).split();
    std::optional<std::optional<base::Result<Answer>>> received;
    auto receiving = [&]() -> asio::awaitable<void> {
      received = co_await proto::within_time_limit(
          clock, 1s, proto::receive_typed_message<Answer>(halves.second));
    };
    testing::spawn(this->io_.get_executor(), receiving());
    // The limit passes while the read waits.
    run_until_idle(this->io_);
    clock.advance(1s);
    ASSERT_TRUE(run_until(this->io_, [&] { return received.has_value(); }));
    EXPECT_FALSE(*received);
  }
}

template <class Link> class WatchTest : public ExchangeTest<Link> {
protected:
  using Connection = typename Link::Connection;

  // Opens a watch on `connection`; the queue lands in `queue_`.
  void open(Connection& connection, std::optional<std::size_t> known_variants = std::nullopt) {
    auto queue =
        this->run(proto::open_watch<Answer>(connection, Question{"watch"}, known_variants));
    ASSERT_TRUE(queue) << queue.error().chain_text();
    queue_.emplace(std::move(*queue));
  }

  // Takes up to `count` items of `queue`, and stops at the end of the queue.
  template <class Event>
  std::vector<std::optional<base::Result<Event>>> take(proto::WatchQueue<Event>& queue,
                                                       std::size_t count) {
    std::vector<std::optional<base::Result<Event>>> items;
    auto taking = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        items.push_back(co_await queue.next());
        if (!items.back()) {
          break;
        }
      }
    };
    testing::run(this->io_, taking());
    return items;
  }
  std::vector<std::optional<base::Result<Answer>>> take(std::size_t count) {
    return take(*queue_, count);
  }

  static constexpr std::size_t EVENT_FRAME = 4 + 2; // header, variant index, detail

  std::optional<proto::WatchQueue<Answer>> queue_;
};

TYPED_TEST_SUITE(WatchTest, Links, LinkNames);

TYPED_TEST(WatchTest, AFullQueueStopsTheReaderAndLosesNothing) {
  auto& connection = this->link_.connect(this->serving_.send_events(10));
  this->open(connection);
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    // Four events wait in the queue and the reader holds a fifth; the rest stay on the stream.
    run_until_idle(this->io_);
    EXPECT_EQ(TypeParam::bytes_received(connection), 5 * this->EVENT_FRAME);
    EXPECT_FALSE(TypeParam::all_released(connection));
  }

  auto items = this->take(12);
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
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    run_until_idle(this->io_);
    EXPECT_TRUE(TypeParam::all_released(connection));
  }
}

TYPED_TEST(WatchTest, AResetStreamDeliversTheEventsThenOneFailureThenTheEnd) {
  auto go = std::make_shared<Signal>(this->io_, 1);
  auto& connection = this->link_.connect(this->serving_.send_events_then_reset(3, go));
  this->open(connection);
  auto events = this->take(3);
  ASSERT_EQ(events.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(events[i] && *events[i]);
    EXPECT_EQ(**events[i], Answer{Yes{i}});
  }
  go->try_send(boost::system::error_code{});
  auto rest = this->take(10);
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(rest[0]);
  ASSERT_FALSE(*rest[0]);
  EXPECT_THAT(rest[0]->error().chain_text(),
              StartsWith("the control plane ended the watch: stream i/o: "));
  EXPECT_EQ(rest[0]->error().kind(), this->link_.reset_kind());
  EXPECT_FALSE(rest[1]);
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    run_until_idle(this->io_);
    EXPECT_TRUE(TypeParam::all_released(connection));
  }
}

TYPED_TEST(WatchTest, DroppingTheQueueStopsTheReaderAndGivesTheStreamUp) {
  auto stopped = std::make_shared<bool>(false);
  auto& connection = this->link_.connect(this->serving_.send_until_stopped(stopped));
  this->open(connection);
  auto first = this->take(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0] && *first[0]);
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    // The reader has refilled the queue and holds one more event.
    run_until_idle(this->io_);
  }
  this->queue_.reset();
  // The reader wakes from its waiting send, stops and releases the stream, so the serving
  // side's sending fails.
  EXPECT_TRUE(run_until(this->io_, [&] { return *stopped; }));
  if constexpr (TypeParam::OBSERVES_ASKING_SIDE) {
    EXPECT_TRUE(TypeParam::all_released(connection));
    EXPECT_EQ(TypeParam::bytes_received(connection), 6 * LARGE_EVENT_FRAME)
        << "the reader read on after the queue was dropped";
  }
}

TYPED_TEST(WatchTest, OpeningOnAClosedConnectionFailsWithTheOuterText) {
  auto& connection = this->link_.connect({});
  this->link_.close(connection);
  auto opened = this->run(proto::open_watch<Answer>(connection, Question{"w"}));
  ASSERT_FALSE(opened);
  std::vector<std::string> want = {"opening stream"};
  const std::vector<std::string> closed = this->link_.closed_chain();
  want.insert(want.end(), closed.begin(), closed.end());
  EXPECT_EQ(opened.error().chain(), want);
}

TYPED_TEST(WatchTest, TheDevicesControlWatchKeepsItsSendHalfForUploads) {
  using Upload = proto::ControlWatchUpload;
  auto& connection = this->link_.connect(this->serving_.control_plane_watch());
  auto opened = this->run(
      proto::open_control_watch(connection, proto::DeviceInfo{"nas", "linux", "x86_64", "1.0"}));
  ASSERT_TRUE(opened) << opened.error().chain_text();
  auto& events = opened->events;
  auto& uploads = opened->uploads;

  // The control plane answers each upload with an audit cursor that names its kind.
  const std::vector<Upload> sent = {
      {Upload::Addrs{{{"https://relay.example"}, {"192.0.2.1:41641"}}}},
      {Upload::Audit{}},
  };
  for (const Upload& upload : sent) {
    auto written = this->run(proto::send_typed_message(uploads, upload));
    ASSERT_TRUE(written) << written.error().chain_text();
    auto got = this->take(events, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0] && *got[0]);
    const auto* cursor = std::get_if<proto::ControlWatchEvent::AuditCursor>(&(*got[0])->value);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->log, upload.value.index());
  }
  EXPECT_THAT(this->serving_.requests, ElementsAre("Watch nas"));

  // Finishing the uploads ends the control plane's reading, and so the watch.
  auto finished = this->run(uploads.finish());
  ASSERT_TRUE(finished) << finished.error().chain_text();
  auto rest = this->take(events, 2);
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(rest[0]);
  ASSERT_FALSE(*rest[0]);
  EXPECT_EQ(rest[0]->error().chain(), (std::vector<std::string>{"the control plane ended the watch",
                                                                "stream i/o", "early eof"}));
  EXPECT_FALSE(rest[1]);
}

TYPED_TEST(WatchTest, AKnownKindsWatchSkipsEventsOfNewerKinds) {
  // Index 2 is a kind this reader does not know; index 0 follows it.
  auto& connection =
      this->link_.connect(this->serving_.send_raw(hex("00 00 00 02 02 09  00 00 00 02 00 05")));
  this->open(connection, std::size_t{2});
  auto items = this->take(3);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0] && *items[0]);
  EXPECT_EQ(**items[0], Answer{Yes{5}});
  ASSERT_TRUE(items[1]);
  EXPECT_FALSE(*items[1]) << "the serving side ended the stream";
  EXPECT_FALSE(items[2]);
}

} // namespace
} // namespace quorvel::transport

// A connection of the service's pipe on the manual clock: each question has ten seconds from
// the connection's start or from the previous answer, and a caller that stays silent is
// dropped without an answer. Connections on the pipe's own loops while the service's loop runs
// only when the test runs it. Callers of one service while it joins a control plane that never
// answers.

#include "quorvel/network/pipe_server/pipe_server.h"

#include "../shared_service_of_folder.h"

#include "quorvel/network/answers/answers.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Request = ip::NetworkPipeRequest;
using Reply = ip::NetworkPipeReply;

class PipeConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    service_ = testing::shared_service_of_folder(
        folder_.path(), ServiceRuntime{io_.get_executor(), &pool_, &clock_});
    sys::LocalStream server(io_);
    asio::local::connect_pair(server, client_);
    base::spawn(io_.get_executor(), "pipe connection",
                serve_pipe_connection(std::move(server), service_),
                [this](base::Result<void> result) { ended_ = std::move(result); });
    settle();
  }

  // Runs what is ready; the answer of a Status needs no other thread.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      io_.poll();
      io_.restart();
      std::this_thread::sleep_for(1ms);
    }
  }

  void advance(base::Clock::duration by) {
    clock_.advance(by);
    settle();
  }

  // Asks Status and gives the answer's kind byte (0 for Status).
  std::optional<std::uint8_t> ask_status() {
    const std::uint8_t question[] = {0x00, 0x01, 0x01, 0x00};
    asio::write(client_, asio::buffer(question));
    settle();
    std::uint8_t header[3];
    boost::system::error_code failed;
    asio::read(client_, asio::buffer(header), failed);
    if (failed) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> body(std::size_t{header[0]} << 8 | header[1]);
    asio::read(client_, asio::buffer(body), failed);
    if (failed || body.empty()) {
      return std::nullopt;
    }
    return body[0];
  }

  base::testing::TempFolder folder_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  std::shared_ptr<SharedService> service_;
  sys::LocalStream client_{io_};
  std::optional<base::Result<void>> ended_;
};

TEST_F(PipeConnectionTest, EachQuestionHasTenSecondsFromThePreviousAnswer) {
  advance(9s);
  EXPECT_FALSE(ended_);
  EXPECT_EQ(ask_status(), std::optional<std::uint8_t>(0));
  // Counted afresh from the answer.
  advance(9s);
  EXPECT_FALSE(ended_);
  EXPECT_EQ(ask_status(), std::optional<std::uint8_t>(0));
  advance(9900ms);
  EXPECT_FALSE(ended_);
  advance(100ms);
  ASSERT_TRUE(ended_);
  // A silent caller is no failure of the connection, so nothing is logged for it.
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
  std::uint8_t byte = 0;
  boost::system::error_code failed;
  asio::read(client_, asio::buffer(&byte, 1), failed);
  EXPECT_EQ(failed, asio::error::eof);
}

// One account cannot hold every connection the service takes: past its eight it is told why and
// closed, and its ninth gets in once one of the eight has gone.
TEST(PipeCallers, AnAccountPastItsConnectionsIsToldAndClosed) {
  base::testing::TempFolder folder;
  // Outlives the connections' waits on it, which go with io.
  base::ManualClock clock;
  asio::io_context io;
  asio::thread_pool pool{1};
  auto service = testing::shared_service_of_folder(
      folder.path(), ServiceRuntime{io.get_executor(), &pool, &clock});
  base::Result<ServiceListener> listener =
      create_pipe_listener(io.get_executor(), folder.path() / "quorvel-network", {});
  ASSERT_TRUE(listener) << listener.error().chain_text();
  PipeLoops loops(2);
  auto accepting = [&]() -> asio::awaitable<base::Result<void>> {
    co_await accept_pipe_callers(*listener, service, loops);
    co_return base::Result<void>();
  };
  base::spawn(io.get_executor(), "accept", accepting(), [](base::Result<void>) {});
  const auto settle = [&io] {
    for (int round = 0; round < 20; ++round) {
      io.poll();
      io.restart();
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<std::unique_ptr<sys::LocalStream>> held;
  const auto connect = [&] {
    auto client = std::make_unique<sys::LocalStream>(io);
    client->connect(
        asio::local::stream_protocol::endpoint((folder.path() / "quorvel-network").string()));
    settle();
    return client;
  };
  for (std::size_t i = 0; i < ip::ACCOUNT_CONNECTIONS; ++i) {
    held.push_back(connect());
  }
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  base::log::set_filter(*base::log::Filter::parse("error,quorvel_network=info"));
  ::testing::internal::CaptureStderr();
  std::unique_ptr<sys::LocalStream> ninth = connect();
  if (ninth->available() == 0) {
    (void)::testing::internal::GetCapturedStderr();
    base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
    FAIL() << "the ninth was let in instead of told why";
  }
  std::uint8_t header[3];
  asio::read(*ninth, asio::buffer(header));
  std::vector<std::uint8_t> body(std::size_t{header[0]} << 8 | header[1]);
  asio::read(*ninth, asio::buffer(body));
  EXPECT_EQ(proto::decode<ip::NetworkPipeReply>(body).value(),
            ip::NetworkPipeReply{ip::NetworkPipeReply::Error{std::string(TOO_MANY_CONNECTIONS)}});
  std::uint8_t byte = 0;
  boost::system::error_code failed;
  asio::read(*ninth, asio::buffer(&byte, 1), failed);
  EXPECT_EQ(failed, asio::error::eof);

  // Written down once a minute, however often it calls.
  for (int i = 0; i < 5; ++i) {
    (void)connect();
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  std::size_t lines = 0;
  for (std::size_t at = logged.find("too many connections"); at != std::string::npos;
       at = logged.find("too many connections", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << logged;

  held.pop_back();
  settle();
  std::unique_ptr<sys::LocalStream> again = connect();
  EXPECT_EQ(again->available(), 0u) << "let in";
  held.clear();
  again.reset();
  for (int round = 0; round < 3000 && loops.open_connections() != 0; ++round) {
    settle();
  }
  EXPECT_EQ(loops.open_connections(), 0u);
}

// Connections served on two pipe loops of a service whose own loop, `io_`, runs only in `run`.
class PipeLoopsTest : public ::testing::Test {
protected:
  void SetUp() override {
    service_ = testing::shared_service_of_folder(
        folder_.path(), ServiceRuntime{io_.get_executor(), &pool_, &clock_});
  }

  // Closes the pipe loops' connections on the service's loop; `ended` is set once they are.
  void start_closing(bool& ended) {
    base::spawn(
        io_.get_executor(), "close",
        [](PipeLoops& loops) -> asio::awaitable<base::Result<void>> {
          co_await loops.close_connections();
          co_return base::Result<void>();
        }(loops_),
        [&ended](base::Result<void>) { ended = true; });
  }

  void TearDown() override {
    clients_.clear();
    bool closed = false;
    start_closing(closed);
    for (int round = 0; round < 3000 && !closed; ++round) {
      run();
    }
    EXPECT_TRUE(closed);
  }

  // A caller whose connection was accepted on the service's loop, as the listener's are.
  sys::LocalStream& connect() {
    clients_.push_back(std::make_unique<sys::LocalStream>(callers_io_));
    sys::LocalStream server(io_);
    asio::local::connect_pair(server, *clients_.back());
    std::optional<ip::AccountPlace> place = places_.take(1000, false);
    loops_.serve(std::move(server), service_, std::move(*place));
    return *clients_.back();
  }

  static void ask(sys::LocalStream& caller, const Request& request) {
    const base::Bytes body = proto::encode(request).value();
    base::Bytes frame{static_cast<std::uint8_t>(body.size() >> 8),
                      static_cast<std::uint8_t>(body.size()), 1};
    frame.insert(frame.end(), body.begin(), body.end());
    asio::write(caller, asio::buffer(frame));
  }

  // The answer that came within `rounds` milliseconds, while the service's loop runs only when
  // `running`; none when none came or the connection ended.
  std::optional<Reply> answer(sys::LocalStream& caller, bool running, int rounds = 3000) {
    for (int round = 0; round < rounds && caller.available() == 0; ++round) {
      if (running) {
        run();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (caller.available() == 0) {
      return std::nullopt;
    }
    std::uint8_t header[3];
    boost::system::error_code failed;
    asio::read(caller, asio::buffer(header), failed);
    base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
    if (!failed) {
      asio::read(caller, asio::buffer(body), failed);
    }
    if (failed) {
      return std::nullopt;
    }
    return proto::decode<Reply>(body).value();
  }

  // Whether the service closed `caller`'s connection within a few seconds.
  bool closed(sys::LocalStream& caller) {
    for (int round = 0; round < 3000; ++round) {
      run();
      std::uint8_t byte = 0;
      boost::system::error_code failed;
      if (caller.available() != 0) {
        return false;
      }
      caller.non_blocking(true);
      caller.read_some(asio::buffer(&byte, 1), failed);
      if (failed == asio::error::eof) {
        return true;
      }
    }
    return false;
  }

  void run() {
    io_.poll();
    io_.restart();
    std::this_thread::sleep_for(1ms);
  }

  base::testing::TempFolder folder_;
  // Outlives the contexts, whose pending waits it holds.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<SharedService> service_;
  ip::AccountPlaces places_{PIPE_CONNECTIONS};
  PipeLoops loops_{2};
  // The callers' sockets, used without their loop.
  asio::io_context callers_io_;
  std::vector<std::unique_ptr<sys::LocalStream>> clients_;
};

// A question that only asks is answered on its connection's loop while the service's loop
// stands still, with the answer the service's loop would build; a change waits for that loop
// and the next question shows it.
TEST_F(PipeLoopsTest, QuestionsThatOnlyAskNeedNotTheServicesLoop) {
  sys::LocalStream& first = connect();
  sys::LocalStream& second = connect();
  const Reply status{build_service_status(service_->state)};
  for (int i = 0; i < 3; ++i) {
    ask(first, Request{Request::Status{}});
    ask(second, Request{Request::Status{}});
    EXPECT_EQ(answer(first, false), std::optional(status));
    EXPECT_EQ(answer(second, false), std::optional(status));
  }
  ask(second, Request{Request::Https{}});
  EXPECT_EQ(answer(second, false), std::optional(Reply{Reply::Https{false}}));

  ask(first, Request{Request::SetTrustHttps{true}});
  EXPECT_EQ(answer(first, false, 50), std::nullopt) << "changed without the service's loop";
  EXPECT_EQ(answer(first, true), std::optional(Reply{Reply::Https{true}}));
  ask(second, Request{Request::Https{}});
  EXPECT_EQ(answer(second, false), std::optional(Reply{Reply::Https{true}}));
}

// Closing ends a connection that waits for its caller at once, and one whose change waits for
// the service's lock only after the change is made.
TEST_F(PipeLoopsTest, ClosingWaitsForAChangeUnderWay) {
  sys::LocalStream& idle = connect();
  sys::LocalStream& busy = connect();
  std::optional<base::Permit> lock = service_->lock->try_take();
  ASSERT_TRUE(lock);
  ask(busy, Request{Request::SetTrustHttps{true}});
  for (int round = 0; round < 50; ++round) {
    run();
  }
  bool ended = false;
  start_closing(ended);
  EXPECT_TRUE(closed(idle));
  // The caller sees its end before the connection's task has gone.
  for (int round = 0; round < 3000 && loops_.open_connections() > 1; ++round) {
    run();
  }
  EXPECT_EQ(loops_.open_connections(), 1u);
  EXPECT_FALSE(ended) << "closed before the change was made";

  lock.reset();
  for (int round = 0; round < 3000 && !ended; ++round) {
    run();
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(service_->state.trust_https->current().value);
  EXPECT_TRUE(closed(busy));
  // One that comes later is closed at once.
  sys::LocalStream& late = connect();
  EXPECT_TRUE(closed(late));
  EXPECT_EQ(loops_.open_connections(), 0u);
}

// Callers of one service that belongs to a network and joins another, whose control plane is a
// UDP port that takes the join's packets and never answers. On the manual clock the join waits
// for it until the test moves the clock on.
class PipeJoinTest : public ::testing::Test {
protected:
  struct Caller {
    sys::LocalStream stream;
    // In the order they came.
    std::vector<Reply> answers;
  };

  void SetUp() override {
    std::ofstream(folder_.path() / "control.toml") << mesh::membership_toml(old_);
    service_ = testing::shared_service_of_folder(
        folder_.path(), ServiceRuntime{io_.get_executor(), &pool_, &clock_});
    service_->state.membership = old_;
  }

  Caller& call() {
    callers_.push_back(std::make_unique<Caller>(Caller{sys::LocalStream(io_), {}}));
    sys::LocalStream server(io_);
    asio::local::connect_pair(server, callers_.back()->stream);
    base::spawn(io_.get_executor(), "pipe connection",
                serve_pipe_connection(std::move(server), service_), [](base::Result<void>) {});
    return *callers_.back();
  }

  static void ask(Caller& caller, const Request& request) {
    const base::Bytes body = proto::encode(request).value();
    base::Bytes frame{static_cast<std::uint8_t>(body.size() >> 8),
                      static_cast<std::uint8_t>(body.size()), 1};
    frame.insert(frame.end(), body.begin(), body.end());
    asio::write(caller.stream, asio::buffer(frame));
  }

  // Runs what is ready once, and takes in the answers that came; an answer is written whole.
  void pump() {
    io_.poll();
    io_.restart();
    std::this_thread::sleep_for(1ms);
    for (const std::unique_ptr<Caller>& caller : callers_) {
      while (caller->stream.is_open() && caller->stream.available() > 0) {
        std::uint8_t header[3];
        asio::read(caller->stream, asio::buffer(header));
        base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
        asio::read(caller->stream, asio::buffer(body));
        caller->answers.push_back(proto::decode<Reply>(body).value());
      }
    }
  }

  // Whether `done` came true within a few thousand rounds.
  bool pump_until(const std::function<bool()>& done) {
    for (int round = 0; round < 3000; ++round) {
      if (done()) {
        return true;
      }
      pump();
    }
    return done();
  }

  std::string ticket() const {
    proto::JoinTicket ticket;
    ticket.control = mesh::DeviceKey::generate()->id();
    ticket.control_addrs.direct = {"127.0.0.1:" + std::to_string(silent_.local_endpoint().port())};
    ticket.key = "qvk-" + std::string(48, 'a');
    return mesh::encode_join_ticket(ticket).value();
  }

  base::testing::TempFolder folder_;
  // Outlives the context, whose pending waits it holds.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  asio::ip::udp::socket silent_{io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const mesh::Membership old_{
      .control = mesh::DeviceKey::generate()->id().to_string(), .network = "office", .name = "den"};
  std::shared_ptr<SharedService> service_;
  std::vector<std::unique_ptr<Caller>> callers_;
};

// The join asks its control plane without holding the service's lock: Status is answered at
// once, a second join is refused, and a leave waits for the join's end instead of cutting into
// it.
TEST_F(PipeJoinTest, QuestionsDuringAJoinAreAnsweredRefusedOrWaitForIt) {
  Caller& joiner = call();
  Caller& asker = call();
  Caller& leaver = call();
  ask(joiner, Request{Request::Join{ticket()}});
  // Its new key is made once it has begun to ask.
  ASSERT_TRUE(pump_until([&] { return fs::exists(folder_.path() / "joining" / "device.key"); }));

  ask(asker, Request{Request::Status{}});
  const bool status_answered = pump_until([&] { return !asker.answers.empty(); });
  ask(asker, Request{Request::Join{ticket()}});
  const bool second_join_answered = pump_until([&] { return asker.answers.size() == 2; });
  ask(leaver, Request{Request::Leave{}});
  for (int round = 0; round < 50; ++round) {
    pump();
  }
  const bool answered_during_join = !leaver.answers.empty() || !joiner.answers.empty();

  // Past the join's limit: it gives up, and the leave follows.
  for (int step = 0; step < 20 && (joiner.answers.empty() || leaver.answers.empty()); ++step) {
    clock_.advance(5s);
    for (int round = 0; round < 50; ++round) {
      pump();
    }
  }

  EXPECT_TRUE(status_answered) << "Status waited for the join";
  EXPECT_TRUE(second_join_answered) << "the second join waited for the first";
  EXPECT_FALSE(answered_during_join) << "the join or the leave answered before the join's end";
  ASSERT_GE(asker.answers.size(), 2u);
  // While joining, the service still shows the old membership.
  const auto* status = std::get_if<ip::ServiceStatus>(&asker.answers[0].value);
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(status->member);
  EXPECT_EQ(status->member->network, "office");
  EXPECT_EQ(asker.answers[1],
            Reply{Reply::Error{
                "this computer is joining a network already; ask again when that join has ended"}});

  ASSERT_EQ(joiner.answers.size(), 1u);
  const auto* failed = std::get_if<Reply::Error>(&joiner.answers[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->text.find("control plane"), std::string::npos) << failed->text;
  EXPECT_FALSE(fs::exists(folder_.path() / "joining"));
  // The leave came after the join had put the old membership back, and took it out.
  ASSERT_EQ(leaver.answers.size(), 1u);
  const auto* left = std::get_if<ip::ServiceStatus>(&leaver.answers[0].value);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->member, std::nullopt);
  EXPECT_FALSE(fs::exists(folder_.path() / "control.toml"));
}

} // namespace
} // namespace quorvel::network

/*
 * Runs the relay check and the network's relay setting against real loopback servers on one
 * io_context. The first fixture starts a relay that wants a key, and the check sends a trial node
 * to it. The second fixture adds a control plane endpoint, a device endpoint and a connection
 * between them, served by a coroutine that plays back prepared replies. Cases that must run into a
 * time limit use the manual clock, which the test moves itself, and the others use the system
 * clock. Teardown closes the endpoints first, then the relay, and then expects the io_context to
 * have no work left.
 */
#include "quorvel/mesh/node/relay_check.h"

#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view RELAY_KEY = "K3y0fTheRelay";

// A relay on loopback that admits only devices that bring RELAY_KEY.
class RelayCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    transport::RelayServerConfig config;
    // A missing header and a wrong key both fall through the loop to the same denial. The relay
    // gives no hint which it was, so the check has to word its message from the entry it was
    // given.
    config.access = [](const transport::RelayRequest& request) {
      for (std::string_view value : request.header_values("Authorization")) {
        if (value == fmt::format("Bearer {}", RELAY_KEY)) {
          return transport::RelayAccess::allow();
        }
      }
      return transport::RelayAccess::deny("no key");
    };
    auto relay = transport::testing::start_test_relay(io_.get_executor(), std::move(config));
    ASSERT_TRUE(relay) << relay.error().chain_text();
    // Stays empty if the relay did not start, which is what TearDown tests before it shuts the
    // server down.
    relay_.emplace(std::move(*relay));
    url_ = fmt::format("http://127.0.0.1:{}", relay_->url.port());
  }

  // What the trial nodes' relay sessions still do ends with the relay.
  void TearDown() override {
    if (relay_) {
      // The server comes in as a parameter, not a capture: a coroutine keeps its parameters in its
      // frame, while captures live in the closure object.
      transport::testing::run(io_, [](transport::RelayServer& server) -> asio::awaitable<void> {
        (void)co_await server.shutdown();
      }(*relay_->server));
    }
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind after the nodes closed";
  }

  // The runtime keeps a pointer to the clock, so the clock has to outlive the node; both clocks
  // here are members of the fixture. Pass manual_ only if something else moves it, or a wait on it
  // never ends.
  NodeRuntime runtime(base::Clock& clock) {
    NodeRuntime runtime;
    runtime.executor = io_.get_executor();
    runtime.blocking = pool_.get_executor();
    runtime.clock = &clock;
    return runtime;
  }

  // The check on the manual clock, which moves by RELAY_CHECK_WAIT once the relay has refused
  // the trial node and the check waits.
  base::Result<void> check_refused(std::string entry) {
    transport::testing::spawn(io_.get_executor(), pass_wait_once_refused());
    auto checked = transport::testing::run(
        io_, check_relay(runtime(manual_), std::move(entry), RELAY_CHECK_WAIT));
    // Two layers of result: the outer one is empty when the check did not finish, the inner one is
    // the check's own verdict.
    if (!checked) {
      return base::Error("the check hung");
    }
    return std::move(*checked);
  }

  // Spawned before the check starts: its wait is on the clock before the relay can refuse.
  asio::awaitable<void> pass_wait_once_refused() {
    // The counter runs on for the relay's whole life, so the wait is for a rise and not for a
    // value above zero. A test that calls check_refused twice starts the second time with the
    // first refusal already counted, and a comparison with zero would move the clock too early.
    const std::uint64_t refused_before = relay_->server->counters().refused;
    // Polls in real time, since the manual clock stands still until this coroutine advances it.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (relay_->server->counters().refused == refused_before) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    manual_.advance(RELAY_CHECK_WAIT);
  }

  // Members are destroyed in reverse order, so the relay goes before the io_context whose executor
  // it was started on.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::SystemClock system_;
  base::ManualClock manual_;
  std::optional<transport::testing::TestRelay> relay_;
  std::string url_;
};

TEST_F(RelayCheckTest, ComesOnlineWithTheRightKey) {
  // The spaces around the entry are part of the test: they must not end up in the URL or the key.
  auto checked = transport::testing::run(
      io_, check_relay(runtime(system_), fmt::format("  {}#{} ", url_, RELAY_KEY), 15s));
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked) << checked->error().chain_text();
  // The trial node was closed: its session with the relay ends.
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (relay_->server->counters().ended_connections == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    // An io_context that runs out of work counts as stopped, and run_one_for would then return at
    // once without handling the session's end.
    io_.restart();
    io_.run_one_for(10ms);
  }
  EXPECT_EQ(relay_->server->counters().ended_connections, 1u);
  EXPECT_EQ(relay_->server->counters().clients, 0u);
}

TEST_F(RelayCheckTest, SaysWhetherTheKeyIsMissingOrWrong) {
  // The relay refuses this entry and the next one alike; only the presence of a key after #
  // changes the wording. The 15s in the text is the RELAY_CHECK_WAIT that check_refused passes in.
  auto missing = check_refused(url_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(),
            fmt::format("relay {} does not answer, or wants a key (waited 15s)", url_));
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::TimedOut);

  auto wrong = check_refused(url_ + "#WrongKey");
  ASSERT_FALSE(wrong);
  // The expected text holds url_ alone, so the key that was typed must not show up in the message.
  EXPECT_EQ(wrong.error().chain_text(),
            fmt::format("relay {} does not answer, or does not take that key (waited 15s)", url_));
}

TEST_F(RelayCheckTest, RefusedEntryIsNeverTried) {
  // A # with nothing behind it is an error in the entry itself. The failure is decided from the
  // text, so no wait is involved and the system clock will do.
  auto checked = transport::testing::run(io_, check_relay(runtime(system_), url_ + "#", 15s));
  ASSERT_TRUE(checked);
  ASSERT_FALSE(*checked);
  EXPECT_EQ(checked->error().chain_text(),
            fmt::format("the access key after # is missing in the relay {}", url_));
  // With both counters at zero, the relay has neither refused a node nor seen a connection go
  // unused.
  EXPECT_EQ(relay_->server->counters().unused_connections, 0u);
  EXPECT_EQ(relay_->server->counters().refused, 0u);
}

// A control plane that answers each request on its connection with the next of `replies`
// (none: it never answers) and keeps the requests it read.
struct FakeControlPlane {
  std::vector<proto::ControlRequest> requests;
  std::vector<std::optional<proto::ControlReply>> replies;
};

// Serves one connection, with a new two-way stream for each request, and ends when the connection
// gives no more streams or a message fails. It holds a reference to the fake, which has to live
// until the coroutine has ended.
asio::awaitable<void> serve_control(transport::Connection connection, FakeControlPlane& fake) {
  // The index counts requests over the whole connection, not per call of the code under test. Two
  // calls in one test therefore use up replies[0] and replies[1].
  for (std::size_t at = 0;; ++at) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    auto request =
        co_await proto::receive_typed_message<proto::ControlRequestEnvelope>(halves.second);
    if (!request) {
      co_return;
    }
    // Recorded before a reply is chosen, so a request that never gets an answer is counted too.
    fake.requests.push_back(request->request);
    // A list that has run out and an empty entry mean the same silence. With an error, Noted and
    // nullopt prepared, the third request arrives at index 2 and is left hanging.
    if (at >= fake.replies.size() || !fake.replies[at]) {
      // Holds the stream without an answer until the connection goes.
      (void)co_await connection.closed();
      co_return;
    }
    if (!co_await proto::send_typed_message(halves.first, *fake.replies[at])) {
      co_return;
    }
    (void)co_await halves.first.finish();
  }
}

class RelayChangeTest : public RelayCheckTest {
protected:
  void SetUp() override {
    RelayCheckTest::SetUp();
    std::vector<std::string> protocols = {std::string(proto::CONTROL_PROTOCOL)};
    auto control_key = transport::SecretKey::generate().value();
    // Taken now because the key is moved into bind below.
    control_id_ = control_key.public_id();
    auto control = transport::Endpoint::bind(io_.get_executor(), std::move(control_key),
                                             transport::testing::loopback_config(protocols));
    auto device =
        transport::Endpoint::bind(io_.get_executor(), transport::SecretKey::generate().value(),
                                  transport::testing::loopback_config({}));
    ASSERT_TRUE(control && device);
    control_.emplace(*control);
    device_.emplace(*device);
    auto pair = transport::testing::run(
        io_, transport::testing::connect_pair(*device_, *control_, protocols[0]));
    ASSERT_TRUE(pair && *pair);
    // The test keeps the client side for its requests; the server side goes to the coroutine that
    // answers them.
    connection_.emplace((*pair)->client);
    transport::testing::spawn(io_.get_executor(), serve_control((*pair)->server, fake_));
  }

  void TearDown() override {
    // Closing the endpoints ends the connection and with it serve_control, which waits on it. This
    // has to come before the base TearDown, which expects that no work is left. An endpoint that
    // was never bound is skipped.
    for (auto* endpoint : {&device_, &control_}) {
      if (*endpoint) {
        transport::testing::run(io_, (*endpoint)->close());
      }
    }
    RelayCheckTest::TearDown();
  }

  // The URL differs from the relay's own and from those the tests set, so finding it in a result
  // proves that it came from this reply.
  static proto::ControlReply relays_reply() {
    return {proto::ControlReply::Relays{{{"https://other.example"}, false, {}}}};
  }

  crypto::EndpointId control_id_;
  std::optional<transport::Endpoint> control_;
  std::optional<transport::Endpoint> device_;
  std::optional<transport::Connection> connection_;
  FakeControlPlane fake_;
};

TEST_F(RelayChangeTest, AsksOrSets) {
  fake_.replies = {relays_reply(), relays_reply()};
  auto asked = transport::testing::run(
      io_, get_or_set_network_relays(*connection_, control_id_, std::nullopt, 20s, system_));
  ASSERT_TRUE(asked && *asked) << (*asked).error().chain_text();
  EXPECT_EQ((*asked)->relays, std::vector<std::string>{"https://other.example"});

  auto set = transport::testing::run(
      io_,
      get_or_set_network_relays(*connection_, control_id_,
                                NetworkRelaysChange{{"https://a.example"}, true}, 20s, system_));
  ASSERT_TRUE(set && *set);
  ASSERT_EQ(fake_.requests.size(), 2u);
  // Compares only which kind of request was sent; the change below is compared with all its
  // fields.
  EXPECT_EQ(fake_.requests[0].value.index(),
            proto::ControlRequest{proto::ControlRequest::Relays{}}.value.index());
  EXPECT_EQ(fake_.requests[1], (proto::ControlRequest{proto::ControlRequest::SetRelays{
                                   {"https://a.example"}, true, false}}));
}

TEST_F(RelayChangeTest, RefusalOtherAnswerAndTimeLimit) {
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden,
                                    std::string(proto::ONLY_ADMIN_DEVICES)};
  // One reply for each of the three calls below, in this order.
  fake_.replies = {proto::ControlReply{proto::ControlReply::Error{refusal}},
                   proto::ControlReply{proto::ControlReply::Noted{}}, std::nullopt};
  auto refused = transport::testing::run(
      io_, get_or_set_network_relays(*connection_, control_id_, std::nullopt, 20s, system_));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().chain_text(), proto::ONLY_ADMIN_DEVICES);
  // The typed error travels along with the text, so a caller can act on the code instead of
  // comparing messages.
  ASSERT_NE(refused->error().reason<proto::ControlError>(), nullptr);
  EXPECT_EQ(*refused->error().reason<proto::ControlError>(), refusal);

  auto other = transport::testing::run(
      io_, get_or_set_network_relays(*connection_, control_id_, std::nullopt, 20s, system_));
  ASSERT_TRUE(other);
  ASSERT_FALSE(*other);
  EXPECT_EQ(other->error().chain_text(),
            "the control plane answered Noted when asked about the network's relays");

  // The runner and the call share the manual clock, so RELAY_CHANGE_LIMIT is measured on a clock
  // that the test controls.
  auto silent = transport::testing::run_in_clock_time(
      io_, manual_,
      get_or_set_network_relays(*connection_, control_id_, std::nullopt, RELAY_CHANGE_LIMIT,
                                manual_),
      100ms);
  ASSERT_TRUE(silent);
  ASSERT_FALSE(*silent);
  EXPECT_EQ(silent->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(silent->error().chain_text(),
            fmt::format("the control plane {} did not answer about the network's relays in time",
                        control_id_));
}

TEST_F(RelayChangeTest, SetsTheRelayOnlyOnceItWorks) {
  // Two replies for three calls: the last call must fail at the relay check and never get as far
  // as the control plane.
  fake_.replies = {relays_reply(), proto::ControlReply{proto::ControlReply::Error{
                                       {proto::ControlErrorCode::Forbidden,
                                        std::string(proto::ONLY_ADMIN_DEVICES)}}}};
  const std::string entry = fmt::format(" {}#{}  ", url_, RELAY_KEY);
  auto saved = transport::testing::run(
      io_, set_network_relay(runtime(system_), entry, true, *connection_, control_id_));
  ASSERT_TRUE(saved);
  // The outcome is a text for the user in both cases, success and failure, so the tests compare
  // whole sentences.
  EXPECT_EQ(*saved, RELAY_SAVED_TEXT);
  ASSERT_EQ(fake_.requests.size(), 1u);
  // The control plane gets the entry as it was typed.
  EXPECT_EQ(fake_.requests[0],
            (proto::ControlRequest{proto::ControlRequest::SetRelays{{entry}, true, false}}));

  // A relay that works, and a control plane that refuses: only the refusal.
  auto refused = transport::testing::run(
      io_, set_network_relay(runtime(system_), entry, false, *connection_, control_id_));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, proto::ONLY_ADMIN_DEVICES);

  // A relay this computer cannot use: nothing is asked of the control plane.
  transport::testing::spawn(io_.get_executor(), pass_wait_once_refused());
  // The URL carries no key, so the relay refuses the trial node and the coroutine spawned above
  // moves manual_ past the wait.
  auto unusable = transport::testing::run(
      io_, set_network_relay(runtime(manual_), url_, false, *connection_, control_id_));
  ASSERT_TRUE(unusable);
  EXPECT_EQ(
      *unusable,
      fmt::format("nothing was changed: this computer cannot use that relay: relay {} does not "
                  "answer, or wants a key (waited 15s)",
                  url_));
  // Still the two requests of the calls before.
  EXPECT_EQ(fake_.requests.size(), 2u);
}

} // namespace
} // namespace quorvel::mesh

// One request to a control plane on loopback: what the device sends, how every answer,
// refusal, failure and silence reads for the caller, and that the connection is closed with
// 0 "done" however the request ended. The device's timers run on a manual clock.

#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/mesh/device_key.h"

#include "quorvel/transport/endpoint.h"
#include "quorvel/transport/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Sends single requests over loopback to a scripted control plane in the same io_context.
// start_control binds the endpoint, fills in address_ and spawns accept_loop, which hands each
// connection to serve_one; that reads one request, records it in the shared Seen, signals heard_
// and carries out its Behaviour. ask wraps request_once, and ask_and_let_limit_pass moves the
// manual clock once the request waits on it. start_control has to run before a request, and
// expect_closed_done after it, since that waits for the close to reach the control plane's side.
constexpr std::chrono::seconds LIMIT = 20s;

// What the control plane does with the request it read.
enum class Reaction {
  // Writes `answer` as one frame and finishes its half.
  Answer,
  // Finishes its half without an answer.
  EndStream,
  // Says nothing and keeps the stream open.
  Silent,
};

// By default this answers with an empty frame body. The body is raw bytes and not a Reply, so that
// a test can send something that does not decode; the other reactions ignore it.
struct Behaviour {
  Reaction reaction = Reaction::Answer;
  // The frame body of the answer.
  base::Bytes answer;
};

using Signal = asio::experimental::channel<void(boost::system::error_code)>;
using Outcome = asio::experimental::channel<void(boost::system::error_code, base::Result<Reply>)>;

// What the control plane saw.
struct Seen {
  // Recorded after decoding, so a request that cannot be read leaves no entry although its
  // connection has one.
  std::vector<proto::ControlRequestEnvelope> requests;
  // The control plane's side of each connection it took.
  std::vector<transport::Connection> connections;
};

asio::awaitable<void> serve_one(transport::Connection connection, Behaviour behaviour,
                                std::shared_ptr<Seen> seen, std::shared_ptr<Signal> heard) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return;
  }
  auto halves = std::move(*stream).split();
  auto body = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  CO_ASSERT_OK(body);
  auto request = proto::decode<proto::ControlRequestEnvelope>(*body);
  CO_ASSERT_OK(request);
  // Stored before the signal goes out, so that whoever wakes on it already finds the request here.
  seen->requests.push_back(*request);
  (void)heard->try_send(boost::system::error_code{});
  if (behaviour.reaction == Reaction::Answer) {
    auto written = co_await proto::write_frame(halves.first, behaviour.answer);
    CO_ASSERT_OK(written);
  }
  // A silent control plane goes straight on to wait for the close. Both halves live in this
  // coroutine's frame, so the stream stays open for as long as that wait lasts.
  if (behaviour.reaction != Reaction::Silent) {
    (void)co_await halves.first.finish();
  }
  (void)co_await connection.closed();
}

asio::awaitable<void> accept_loop(transport::Endpoint control, Behaviour behaviour,
                                  std::shared_ptr<Seen> seen, std::shared_ptr<Signal> heard) {
  for (;;) {
    auto incoming = co_await control.accept();
    // Closing the endpoint in the fixture's destructor makes accept give nothing, and that ends
    // the loop.
    if (!incoming) {
      co_return;
    }
    auto connection = co_await incoming->established();
    // A handshake that fails leaves no trace in Seen, and the loop goes on to the next connection.
    if (!connection) {
      continue;
    }
    // Stored when the handshake is complete and before any request is read, so back() is the
    // newest connection even if no request ever arrives on it.
    seen->connections.push_back(*connection);
    transport::testing::spawn(co_await asio::this_coro::executor,
                              serve_one(*connection, behaviour, seen, heard));
  }
}

// Turns the end of a request into a channel message, which leaves the caller free to move the
// clock while the request runs. The channel must have room for one result, because try_send does
// not wait for a receiver.
asio::awaitable<void> deliver(asio::awaitable<base::Result<Reply>> task,
                              std::shared_ptr<Outcome> outcome) {
  auto result = co_await std::move(task);
  (void)outcome->try_send(boost::system::error_code{}, std::move(result));
}

base::Bytes encoded(const Reply& reply) {
  return *proto::encode(reply);
}

class ControlConnectionTest : public ::testing::Test {
protected:
  ~ControlConnectionTest() override {
    // Closing the endpoints ends the accept loop and the waits for a close in serve_one; the drain
    // after it shows that no task was left over.
    transport::testing::run(io_, close_all(node_.endpoint, control_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Starts the control plane serving `protocols` with `behaviour`; with no protocols it
  // ignores every handshake, so that no connection to it completes.
  void start_control(std::vector<std::string> protocols, Behaviour behaviour = {}) {
    control_ = bind(control_key_, protocols);
    // The addresses are filled in even when nothing is served, so the device has somewhere to send
    // its handshake and then waits in vain.
    for (const auto& address : control_->local_addresses()) {
      address_.addrs.direct.push_back(address.to_string());
    }
    if (!protocols.empty()) {
      transport::testing::spawn(io_.get_executor(),
                                accept_loop(*control_, std::move(behaviour), seen_, heard_));
    }
  }

  // The limit counts on the manual clock, so it cannot run out unless a test advances that clock.
  asio::awaitable<base::Result<Reply>> ask(Request request, base::Clock::duration limit = LIMIT) {
    return request_once(node_, address_, limit, std::move(request));
  }

  // Starts the request, waits until the control plane heard it (or, with `heard` false, until
  // the request waits on the clock), then lets `limit` pass on the clock and gives the result.
  asio::awaitable<base::Result<Reply>> ask_and_let_limit_pass(bool heard) {
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>(executor, 1);
    transport::testing::spawn(executor, deliver(ask(Request{Request::ListDevices{}}), outcome));
    // The signal channel holds one message, so a signal sent before this receive is not lost.
    if (heard) {
      (void)co_await heard_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // The clock may move only after the request has set its timer. With the clock at 0 the
    // deadline is 20 s, and the advance lands right on it. Were the clock moved first, the
    // deadline would be set at 40 s and would never come.
    while (clock_.pending_waits() == 0) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    clock_.advance(LIMIT);
    auto [code, result] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return std::move(result);
  }

  // The close that the control plane saw on the connection it took.
  std::optional<transport::CloseReason> control_side_close() {
    // An empty result means either that no connection was made or that no close arrived in time;
    // expect_closed_done fails on both.
    if (seen_->connections.empty()) {
      return std::nullopt;
    }
    // Waits for the close to cross the loopback instead of reading the present state, because the
    // device's reply can be back before the control plane has seen the close.
    auto reason = transport::testing::run(io_, seen_->connections.back().closed());
    if (!reason || !*reason) {
      return std::nullopt;
    }
    return **reason;
  }

  void expect_closed_done() {
    auto reason = control_side_close();
    ASSERT_TRUE(reason);
    // Seen from the control plane, the peer is the device, so this shows that the device closed
    // the connection and not a timeout or the control plane itself.
    EXPECT_EQ(reason->kind, transport::CloseReason::Kind::ByPeer);
    EXPECT_EQ(reason->code, proto::CLOSE_DONE.code);
    EXPECT_EQ(reason->reason, proto::CLOSE_DONE.reason);
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const DeviceKey device_key_ = *DeviceKey::generate();
  const DeviceKey control_key_ = *DeviceKey::generate();
  // Has to stand above node_: the bind call in that initializer reads lookup_, just as it needs
  // io_ and the device key.
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  MeshNode node_{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
                 {},
                 bind(device_key_, {}),
                 lookup_};
  // Starts with the id alone; start_control adds the direct addresses.
  ControlPlaneAddress address_{control_key_.id(), {}};
  std::optional<transport::Endpoint> control_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<Signal> heard_ = std::make_shared<Signal>(io_.get_executor(), 1);

private:
  transport::Endpoint bind(const DeviceKey& key, std::vector<std::string> protocols) {
    auto config = transport::testing::loopback_config(std::move(protocols));
    // Both endpoints share this one lookup, and it knows nothing until a test adds an entry.
    config.lookups = {lookup_};
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), *key.transport_key(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  // Takes the handles by value, so the coroutine does not depend on the members. The control
  // endpoint is missing in tests that never start one.
  static asio::awaitable<void> close_all(transport::Endpoint node,
                                         std::optional<transport::Endpoint> control) {
    co_await node.close();
    if (control) {
      co_await control->close();
    }
  }
};

const std::vector<std::string> CONTROL = {std::string(proto::CONTROL_PROTOCOL)};

TEST_F(ControlConnectionTest, AnAnswerComesBackAndTheConnectionIsClosedDone) {
  const Reply devices{Reply::Devices{}};
  start_control(CONTROL, {Reaction::Answer, encoded(devices)});
  auto reply = transport::testing::run(io_, ask(Request{Request::ListRules{}}));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
  EXPECT_EQ(**reply, devices);
  ASSERT_EQ(seen_->requests.size(), 1u);
  EXPECT_EQ(seen_->requests[0], (proto::ControlRequestEnvelope{4, Request{Request::ListRules{}}}));
  expect_closed_done();
}

TEST_F(ControlConnectionTest, WithoutAddressesTheNodesLookupFindsTheControlPlane) {
  start_control(CONTROL, {Reaction::Answer, encoded(Reply{Reply::Devices{}})});
  transport::TransportAddresses addresses;
  for (const auto& address : control_->local_addresses()) {
    addresses.insert(address);
  }
  lookup_->add(control_key_.id(), addresses);
  // start_control has filled in the direct addresses, so they are cleared here. What remains is
  // the id, and only the lookup entry added above leads to an address.
  address_.addrs = {};
  auto reply = transport::testing::run(io_, ask(Request{Request::ListDevices{}}));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
}

TEST_F(ControlConnectionTest, ALimitPastWhatTheClockCanNameMeansNoLimit) {
  // Adding the largest duration to the present time would overflow, so the function gives no
  // deadline instead. An ordinary limit gives now plus 20 s, as the next check shows.
  EXPECT_FALSE(control_deadline(clock_, base::Clock::duration::max()));
  EXPECT_EQ(control_deadline(clock_, LIMIT), clock_.now() + LIMIT);
  start_control(CONTROL, {Reaction::Answer, encoded(Reply{Reply::Devices{}})});
  auto reply = transport::testing::run(
      io_, ask(Request{Request::ListDevices{}}, base::Clock::duration::max()));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
}

TEST_F(ControlConnectionTest, ARefusalIsTheControlPlanesMessageWithItsCodeInside) {
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden,
                                    std::string(proto::ONLY_ADMIN_DEVICES)};
  start_control(CONTROL, {Reaction::Answer, encoded(Reply{Reply::Error{refusal}})});
  auto reply = transport::testing::run(io_, ask(Request{Request::ListUsers{}}));
  ASSERT_TRUE(reply && !*reply);
  const base::Error& error = reply->error();
  // The whole chain is the control plane's sentence, with no layer about connecting or reading
  // around it, so a caller can show it as it stands.
  EXPECT_EQ(error.chain_text(), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(error.kind(), base::ErrorKind::PermissionDenied);
  // Layers that callers add keep the refusal readable.
  const base::Error wrapped = error.context("listing people");
  // The lookup goes through the added context to the refusal inside. It gives a pointer that is
  // null when there is none, hence the check before it is dereferenced.
  ASSERT_NE(control_refusal(wrapped), nullptr);
  EXPECT_EQ(*control_refusal(wrapped), refusal);
  EXPECT_EQ(control_refusal_code(wrapped), proto::ControlErrorCode::Forbidden);
  expect_closed_done();
}

TEST_F(ControlConnectionTest, ARefusalMadeOnThisDeviceIsNotTheControlPlanes) {
  // Same type and same code as a real refusal, but built here. The code alone must not make it
  // count as the control plane's, or a local failure would be reported as a remote one.
  const base::Error own = proto::ControlError{proto::ControlErrorCode::Forbidden, "no"}.to_error();
  EXPECT_EQ(control_refusal(own), nullptr);
  EXPECT_EQ(control_refusal_code(base::Error("lost")), std::nullopt);
}

struct BrokenAnswerCase {
  const char* name;
  Behaviour behaviour;
};

class BrokenAnswerTest : public ControlConnectionTest,
                         public ::testing::WithParamInterface<BrokenAnswerCase> {};

TEST_P(BrokenAnswerTest, FailsWhileReadingAndStillClosesDone) {
  start_control(CONTROL, GetParam().behaviour);
  auto reply = transport::testing::run(io_, ask(Request{Request::ListDevices{}}));
  ASSERT_TRUE(reply && !*reply);
  // message() is the outermost layer only. The cause below it differs between the two cases and is
  // printed if the check fails.
  EXPECT_EQ(reply->error().message(), proto::READING_CONTROL_RESPONSE_TEXT)
      << reply->error().chain_text();
  // A broken answer is a failure to read and must not pass for a decision of the control plane.
  EXPECT_EQ(control_refusal(reply->error()), nullptr);
  expect_closed_done();
}

INSTANTIATE_TEST_SUITE_P(Answers, BrokenAnswerTest,
                         ::testing::Values(
                             // 200 is no kind of answer.
                             BrokenAnswerCase{"undecodable", {Reaction::Answer, base::Bytes{200}}},
                             BrokenAnswerCase{"stream_ended", {Reaction::EndStream, {}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlConnectionTest, AControlPlaneThatTakesTheRequestButNeverAnswersRunsOutOfTime) {
  start_control(CONTROL, {Reaction::Silent, {}});
  // Passing true holds the clock until the request has been read. The connection is up by then, so
  // what runs out is the wait for the answer and not the connecting.
  auto reply = transport::testing::run(io_, ask_and_let_limit_pass(true));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().chain_text(), CONTROL_DOES_NOT_ANSWER_TEXT);
  EXPECT_EQ(reply->error().kind(), base::ErrorKind::TimedOut);
  expect_closed_done();
}

TEST_F(ControlConnectionTest, AHandshakeThatNeverCompletesTimesOutNamingTheControlPlane) {
  start_control({});
  // Passing false is needed here: no control plane is serving, so the signal would never come and
  // the wait for it would not end.
  auto reply = transport::testing::run(io_, ask_and_let_limit_pass(false));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().chain_text(), fmt::format("timed out connecting to the control plane {}",
                                                     control_key_.id().to_string()));
  EXPECT_EQ(reply->error().kind(), base::ErrorKind::TimedOut);
  // No connection was established, so there is no close to check as in the other tests.
  EXPECT_TRUE(seen_->connections.empty());
}

TEST_F(ControlConnectionTest, AFailedConnectionNamesTheControlPlaneAboveItsCause) {
  // The control plane serves another protocol only, so the handshake fails.
  start_control({std::string(proto::TRUST_PROTOCOL)});
  // Calls the connecting step by itself, so that its error is seen without anything a request
  // might add.
  auto connection = transport::testing::run(io_, connect_control_plane(node_, address_, LIMIT));
  ASSERT_TRUE(connection && !*connection);
  const base::Error& error = connection->error();
  EXPECT_EQ(error.message(),
            fmt::format("connecting to the control plane {}", control_key_.id().to_string()));
  // At least two layers: the sentence that names the control plane and the handshake's own failure
  // below it. The timeout above has a text of its own instead.
  EXPECT_GE(error.chain().size(), 2u);
  EXPECT_EQ(error.kind(), base::ErrorKind::ConnectionRefused);
}

} // namespace
} // namespace quorvel::mesh

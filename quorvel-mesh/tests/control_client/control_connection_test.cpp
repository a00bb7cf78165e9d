// One request to a control plane on loopback: what the device sends, how every answer,
// refusal, failure and silence reads for the caller, and that the connection is closed with
// 0 "done" however the request ended. The device's timers run on a manual clock.

#include "quorvel/mesh/control_client/control_connection.h"

#include "control_plane_double.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Used both as the request's limit and as the step of the manual clock, so that one step lands
// exactly on the deadline.
constexpr std::chrono::seconds CONTROL_LIMIT = 20s;

class ControlConnectionTest : public testing::ControlPlaneDoubleTest {
protected:
  // Builds the request without starting it; it runs once it is awaited or spawned. Changes to
  // address_ must therefore come before this call.
  asio::awaitable<base::Result<Reply>> ask(Request request,
                                           base::Clock::duration limit = CONTROL_LIMIT) {
    return request_once(node_, address_, limit, std::move(request));
  }

  // Asks, lets the limit pass once the request was heard (or waits on the clock), and gives
  // the result.
  base::Result<Reply> ask_and_let_limit_pass(bool heard) {
    auto outcome = transport::testing::run(
        io_, let_time_pass(ask(Request{Request::ListDevices{}}), heard, {CONTROL_LIMIT}));
    // Either the run did not finish or the request gave no result. Both become an error whose text
    // matches no expected one, so the calling test fails with a readable reason.
    if (!outcome || !outcome->second) {
      return base::Error("the request did not end");
    }
    return std::move(*outcome->second);
  }

  // Asks; once the control plane heard the request, lets `quiet` pass in real time, then the
  // limit on the clock; gives the result.
  base::Result<Reply> ask_hold_and_let_limit_pass(std::chrono::milliseconds quiet) {
    // The coroutine reaches `this` and `quiet` through the lambda object, so that object must
    // outlive it; it is a named local for that reason, and not a temporary.
    auto asking = [this, quiet]() -> asio::awaitable<base::Result<Reply>> {
      auto executor = co_await asio::this_coro::executor;
      // Room for one result: deliver uses try_send, which would drop the result if nobody were
      // receiving yet and the channel had no buffer.
      auto outcome = std::make_shared<testing::Outcome<Reply>>(executor, 1);
      transport::testing::spawn(
          executor, testing::detail::deliver(ask(Request{Request::ListDevices{}}), outcome));
      (void)co_await heard_->async_receive(asio::as_tuple(asio::use_awaitable));
      // A real timer, so the connection really is quiet for this long while clock_ stands still
      // and none of the request's own limit is used up.
      asio::steady_timer timer(executor, quiet);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The whole limit passes at once, after the quiet time.
      clock_.advance(CONTROL_LIMIT);
      auto [code, result] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
      if (code) {
        co_return base::Error("the request did not end");
      }
      // A structured binding is not moved implicitly on return, so the move is spelled out.
      co_return std::move(result);
    };
    auto result = transport::testing::run(io_, asking());
    if (!result) {
      return base::Error("the request did not end");
    }
    return std::move(*result);
  }
};

TEST_F(ControlConnectionTest, AnAnswerComesBackAndTheConnectionIsClosedDone) {
  // Devices is no answer to ListRules, yet it must come back as it is: request_once does not check
  // the kind, which is left to reply_of_kind.
  const Reply devices{Reply::Devices{}};
  start_control(answering(devices));
  auto reply = transport::testing::run(io_, ask(Request{Request::ListRules{}}));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
  EXPECT_EQ(**reply, devices);
  ASSERT_EQ(seen_->requests.size(), 1u);
  // Compares the whole envelope, including the number that goes with the request.
  EXPECT_EQ(seen_->requests[0], (proto::ControlRequestEnvelope{4, Request{Request::ListRules{}}}));
  expect_closed_done();
}

TEST_F(ControlConnectionTest, WithoutAddressesTheNodesLookupFindsTheControlPlane) {
  start_control(answering(Reply{Reply::Devices{}}));
  // Collects the addresses the control plane is bound to, which exist once start_control has run.
  transport::TransportAddresses addresses;
  for (const auto& address : control_->local_addresses()) {
    addresses.insert(address);
  }
  lookup_->add(control_key_.id(), addresses);
  // start_control filled in the direct addresses; emptying them leaves the lookup entry as the way
  // to find the control plane.
  address_.addrs = {};
  auto reply = transport::testing::run(io_, ask(Request{Request::ListDevices{}}));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
}

TEST_F(ControlConnectionTest, ALimitPastWhatTheClockCanNameMeansNoLimit) {
  // Adding the largest duration to the present time would overflow, so there is no deadline; an
  // ordinary limit gives now plus 20s.
  EXPECT_FALSE(control_deadline(clock_, base::Clock::duration::max()));
  EXPECT_EQ(control_deadline(clock_, CONTROL_LIMIT), clock_.now() + CONTROL_LIMIT);
  start_control(answering(Reply{Reply::Devices{}}));
  // A request without a deadline must still work from end to end.
  auto reply = transport::testing::run(
      io_, ask(Request{Request::ListDevices{}}, base::Clock::duration::max()));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
}

TEST_F(ControlConnectionTest, ARefusalIsTheControlPlanesMessageWithItsCodeInside) {
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden,
                                    std::string(proto::ONLY_ADMIN_DEVICES)};
  start_control(answering(Reply{Reply::Error{refusal}}));
  auto reply = transport::testing::run(io_, ask(Request{Request::ListUsers{}}));
  ASSERT_TRUE(reply && !*reply);
  const base::Error& error = reply->error();
  // The chain is exactly the control plane's message: the request adds no layer of its own to a
  // refusal, so it can be shown to a user as it stands.
  EXPECT_EQ(error.chain_text(), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(error.kind(), base::ErrorKind::PermissionDenied);
  // Layers that callers add keep the refusal readable.
  const base::Error wrapped = error.context("listing people");
  // The lookup has to go through the added context to the refusal beneath. The assertion guards
  // the dereference that follows.
  ASSERT_NE(control_refusal(wrapped), nullptr);
  EXPECT_EQ(*control_refusal(wrapped), refusal);
  EXPECT_EQ(control_refusal_code(wrapped), proto::ControlErrorCode::Forbidden);
  expect_closed_done();
}

TEST_F(ControlConnectionTest, ARefusalMadeOnThisDeviceIsNotTheControlPlanes) {
  // Same code as a real refusal, but built here and not read from an answer. Neither the code nor
  // the type is therefore enough to make it count as the control plane's.
  const base::Error own = proto::ControlError{proto::ControlErrorCode::Forbidden, "no"}.to_error();
  EXPECT_EQ(control_refusal(own), nullptr);
  EXPECT_EQ(control_refusal_code(base::Error("lost")), std::nullopt);
}

TEST(ReplyOfKind, AnotherKindOfAnswerIsNamedWithItsFields) {
  auto devices = reply_of_kind<Reply::Devices>(Reply{Reply::Devices{}});
  ASSERT_TRUE(devices);
  // The 5 shows as Some(5) and the absent last field as None, so the text tells what came instead
  // of the expected kind.
  auto other = reply_of_kind<Reply::Audit>(Reply{Reply::JoinKey{"qvk-1", 5, std::nullopt}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().chain_text(),
            "unexpected response: JoinKey { \"qvk-1\", Some(5), None }");
}

// An answer that cannot be read, given as raw behaviour because `answering` can only encode valid
// replies.
struct BrokenAnswerCase {
  const char* name;
  Behaviour behaviour;
};

// Takes `ask` from the fixture above and adds the parameter.
class BrokenAnswerTest : public ControlConnectionTest,
                         public ::testing::WithParamInterface<BrokenAnswerCase> {};

TEST_P(BrokenAnswerTest, FailsWhileReadingAndStillClosesDone) {
  start_control(GetParam().behaviour);
  auto reply = transport::testing::run(io_, ask(Request{Request::ListDevices{}}));
  ASSERT_TRUE(reply && !*reply);
  // Compares the outermost message alone, since the cause beneath it differs between the rows; the
  // full chain is printed on failure.
  EXPECT_EQ(reply->error().message(), proto::READING_CONTROL_RESPONSE_TEXT)
      << reply->error().chain_text();
  // A failed read must not pass for a decision of the control plane.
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
  start_control(Behaviour{Reaction::Silent, {}});
  // Waiting until the request was heard puts the timeout in the wait for the answer, not in the
  // connecting, which has another text.
  auto reply = ask_and_let_limit_pass(true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain_text(), CONTROL_DOES_NOT_ANSWER_TEXT);
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::TimedOut);
  expect_closed_done();
}

// The control plane holds the question longer than a quiet connection stays open: the question
// still ends by its own limit, not by the connection's idle timeout.
TEST_F(ControlConnectionTest, AQuestionHeldPastTheIdleTimeoutRunsOutOfItsOwnTime) {
  transport::TransportSettings quick = transport::testing::loopback_config({}).transport;
  quick.idle_timeout = 1s;
  // Has to be set before start_control, which binds the endpoint with it. QUIC applies the smaller
  // of the two sides' idle timeouts, so 1s on this side holds for the device as well.
  control_transport_ = quick;
  start_control(Behaviour{Reaction::Silent, {}});
  // Three seconds of quiet against an idle timeout of one: a connection that nothing keeps alive
  // would be gone before the limit passes, and the error would be a different one.
  base::Result<Reply> reply = ask_hold_and_let_limit_pass(3s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain_text(), CONTROL_DOES_NOT_ANSWER_TEXT);
  expect_closed_done();
}

TEST_F(ControlConnectionTest, AHandshakeThatNeverCompletesTimesOutNamingTheControlPlane) {
  // The type is written out because a bare {} would fit both overloads of start_control. Without
  // protocols the endpoint is bound but nothing accepts on it.
  start_control(std::vector<std::string>{});
  // No request will be heard here, so waiting for one would hang; the clock moves once the
  // connecting waits on it.
  auto reply = ask_and_let_limit_pass(false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain_text(), fmt::format("timed out connecting to the control plane {}",
                                                    control_key_.id().to_string()));
  EXPECT_EQ(reply.error().kind(), base::ErrorKind::TimedOut);
  EXPECT_TRUE(seen_->connections.empty());
}

TEST_F(ControlConnectionTest, AFailedConnectionNamesTheControlPlaneAboveItsCause) {
  // The control plane serves another protocol only, so the handshake fails.
  start_control(std::vector<std::string>{std::string(proto::TRUST_PROTOCOL)});
  // Calls the connecting step directly, without a request.
  auto connection =
      transport::testing::run(io_, connect_control_plane(node_, address_, CONTROL_LIMIT));
  ASSERT_TRUE(connection && !*connection);
  const base::Error& error = connection->error();
  EXPECT_EQ(error.message(),
            fmt::format("connecting to the control plane {}", control_key_.id().to_string()));
  // At least one cause must lie beneath the message that names the control plane; its wording is
  // left open.
  EXPECT_GE(error.chain().size(), 2u);
  EXPECT_EQ(error.kind(), base::ErrorKind::ConnectionRefused);
}

} // namespace
} // namespace quorvel::mesh

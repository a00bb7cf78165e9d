// A stream of its own to a control plane on loopback: the request goes out as given, and what
// the control plane answers is the caller's to read on a connection the caller closes.

#include "quorvel/mesh/control_client/control_stream.h"

#include "control_plane_double.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/proto/frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

// Adds nothing to the double's fixture; it gives these tests a suite name of their own.
class ControlStreamTest : public testing::ControlPlaneDoubleTest {};

TEST_F(ControlStreamTest, SendsTheRequestAsGivenAndLeavesTheAnswerAndTheCloseToTheCaller) {
  const Reply devices{Reply::Devices{}};
  start_control(testing::answering(devices));
  const proto::ControlRequestEnvelope envelope{proto::CONTROL_REQUEST_VERSION,
                                               Request{Request::ListRules{}}};
  // The opening and the reading run in one coroutine so that the stream, a local of it, lives
  // until the answer is read and the connection closed.
  auto talking = [&]() -> asio::awaitable<base::Result<Reply>> {
    auto opening = open_control_stream(node_, address_, 20s, envelope, "opening stream");
    base::Result<ControlStream> stream = co_await std::move(opening);
    if (!stream) {
      co_return std::move(stream.error());
    }
    auto reading = proto::receive_typed_message<Reply>(stream->recv);
    base::Result<Reply> answer = co_await std::move(reading);
    // The close has to come after the answer is read, because closing the connection ends its
    // streams too. It happens whether or not reading succeeded, and the result is handed on
    // afterwards.
    stream->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return answer;
  };
  auto answer = transport::testing::run(io_, talking());
  ASSERT_TRUE(answer && *answer) << answer->error().chain_text();
  EXPECT_EQ(**answer, devices);
  ASSERT_EQ(seen_->requests.size(), 1u);
  // The envelope is compared whole, so a version or request altered on the way out would show.
  EXPECT_EQ(seen_->requests[0], envelope);
  expect_closed_done();
}

TEST_F(ControlStreamTest, AHandshakeThatNeverCompletesWithinTheLimitTimesOutAndOpensNothing) {
  start_control(std::vector<std::string>{});
  // Only whether it opened: the time-passing helper hands on results that have a default.
  auto opening = [this]() -> asio::awaitable<base::Result<void>> {
    auto attempt = open_control_stream(
        node_, address_, 20s, {proto::CONTROL_REQUEST_VERSION, Request{Request::ListRules{}}},
        "opening stream");
    base::Result<ControlStream> stream = co_await std::move(attempt);
    if (!stream) {
      co_return std::move(stream.error());
    }
    // Reached only if the stream opened against expectation. The connection is still closed
    // properly, and the success returned here makes the test fail at its check for an error.
    stream->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return base::ok();
  };
  // One step of the full 20 s is enough, since this test asks only that the limit ends the
  // attempt, not that it holds until then.
  auto outcome = transport::testing::run(io_, let_time_pass(opening(), false, {20s}));
  ASSERT_TRUE(outcome && outcome->second);
  ASSERT_FALSE(*outcome->second);
  EXPECT_EQ(outcome->second->error().kind(), base::ErrorKind::TimedOut);
  // Unlike the ports question, which puts its own text in place of a timeout, opening a stream
  // names the control plane by its id.
  EXPECT_EQ(
      outcome->second->error().chain_text(),
      fmt::format("timed out connecting to the control plane {}", control_key_.id().to_string()));
  EXPECT_TRUE(seen_->connections.empty());
}

} // namespace
} // namespace quorvel::mesh

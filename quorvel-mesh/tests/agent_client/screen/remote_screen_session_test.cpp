// Opening a machine's screen on loopback: the request the agent gets, the outcome of each
// first answer, close and silence of the agent, and a viewer that goes away meanwhile.

#include "quorvel/mesh/agent_client/screen/remote_screen_session.h"

#include "../../machine_fixture.h"

#include "quorvel/mesh/agent_client/forward_connection.h"
#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using transport::testing::run;
using transport::testing::run_in_clock_time;
using namespace std::chrono_literals;

const std::vector<std::string> AGENT_PROTOCOLS = {std::string(proto::AGENT_PACKED_PROTOCOL),
                                                  std::string(proto::AGENT_PROTOCOL)};
const proto::AgentCommand::Screen OPTIONS{true, 2};

// What the agent does once it read the request: answer after `delay` on the test's clock, end
// the stream without an answer, or close the connection.
struct AgentReaction {
  std::optional<proto::AgentReply> answer;
  std::chrono::seconds delay{0};
  std::optional<proto::CloseReason> close;
};

asio::awaitable<void> agent(transport::Connection connection, AgentReaction reaction,
                            base::Clock* clock, std::shared_ptr<proto::AgentRequest> seen,
                            std::shared_ptr<bool> delaying) {
  auto stream = co_await connection.accept_bi();
  CO_ASSERT_OK(stream);
  auto halves = std::move(*stream).split();
  PackedSend send = PackedSend::packed(std::move(halves.first));
  PackedRecv recv = PackedRecv::packed(std::move(halves.second));
  auto request = co_await proto::receive_typed_message<proto::AgentRequest>(recv);
  CO_ASSERT_OK(request);
  *seen = *request;
  if (reaction.close) {
    connection.close(reaction.close->code, reaction.close->reason);
    co_return;
  }
  if (reaction.delay > 0s) {
    *delaying = true;
    (void)co_await clock->wait_for(reaction.delay);
  }
  if (reaction.answer) {
    // The device may have given up by now.
    (void)co_await proto::send_typed_message(send, *reaction.answer);
  } else {
    (void)co_await send.finish();
  }
  (void)co_await connection.closed();
}

// The outcome in short: its kind, and its text where it has one.
std::pair<std::string, std::string> summary(const RemoteScreenOutcome& outcome) {
  return std::visit(
      [](const auto& value) -> std::pair<std::string, std::string> {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, RemoteScreenOutcome::Started>) {
          return {"started", ""};
        } else if constexpr (std::is_same_v<V, RemoteScreenOutcome::Cancelled>) {
          return {"cancelled", ""};
        } else if constexpr (std::is_same_v<V, RemoteScreenOutcome::Refused>) {
          return {"refused", value.text};
        } else if constexpr (std::is_same_v<V, RemoteScreenOutcome::Unavailable>) {
          return {"unavailable", value.text};
        } else {
          return {"failed", value.error.chain_text()};
        }
      },
      outcome.value);
}

class RemoteScreenTest : public testing::MachineFixture {
protected:
  std::shared_ptr<proto::AgentRequest> serve(AgentReaction reaction) {
    auto seen = std::make_shared<proto::AgentRequest>();
    base::Clock* clock = &clock_;
    start_machine(AGENT_PROTOCOLS,
                  [seen, reaction, clock, delaying = delaying_](transport::Connection connection) {
                    return agent(std::move(connection), reaction, clock, seen, delaying);
                  });
    return seen;
  }

  asio::awaitable<RemoteScreenOutcome> open(ScreenInputReceiver& input) {
    return open_remote_screen_session(node_, device_key_, machine_key_.id(), 10s, OPTIONS, input);
  }

  std::pair<ScreenInputSender, ScreenInputReceiver> channel_ =
      make_screen_input_channel(io_.get_executor());
  std::optional<ScreenInputSender> sender_{std::move(channel_.first)};
  ScreenInputReceiver& input_ = channel_.second;
  // Set once the agent has the request and waits out its delay.
  std::shared_ptr<bool> delaying_ = std::make_shared<bool>(false);
};

// Runs `io` until `condition` holds; false (and a failure) if that takes as long as a hung
// test.
bool run_until(asio::io_context& io, const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
  io.restart();
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the test hung";
      return false;
    }
    io.run_one_for(10ms);
  }
  return true;
}

struct ScreenAnswerCase {
  const char* name;
  AgentReaction reaction;
  std::string kind;
  std::string text;
  // Whether the device closed the connection with 0 "done".
  bool closed_done;
};

class RemoteScreenAnswerTest : public RemoteScreenTest,
                               public ::testing::WithParamInterface<ScreenAnswerCase> {};

TEST_P(RemoteScreenAnswerTest, TheFirstAnswerDecidesTheOutcome) {
  const ScreenAnswerCase& c = GetParam();
  auto seen = serve(c.reaction);
  auto outcome = run(io_, open(input_));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(summary(*outcome), std::pair(c.kind, c.text));
  EXPECT_EQ(*seen, (proto::AgentRequest{4, proto::AgentCommand{OPTIONS}}));
  if (const auto* started = std::get_if<RemoteScreenOutcome::Started>(&outcome->value)) {
    EXPECT_TRUE(started->session.stream.send.is_packed());
    EXPECT_FALSE(started->session.connection.close_reason());
    close_connection_done(started->session.connection);
  }
  if (c.closed_done) {
    auto closed = run(io_, machine_side_closed());
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ((*closed)->kind, transport::CloseReason::Kind::ByPeer);
    EXPECT_EQ((*closed)->code, proto::CLOSE_DONE.code);
    EXPECT_EQ((*closed)->reason, proto::CLOSE_DONE.reason);
  }
}

proto::AgentReply error_reply(proto::AgentErrorCode code, std::string message) {
  return {proto::ErrorBody{code, std::move(message)}};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteScreenAnswerTest,
    ::testing::Values(
        ScreenAnswerCase{"started",
                         {proto::AgentReply{proto::AgentReply::ScreenStarted{}}},
                         "started",
                         "",
                         false},
        ScreenAnswerCase{"unavailable",
                         {error_reply(proto::AgentErrorCode::Unavailable, "nobody is signed in")},
                         "unavailable",
                         "nobody is signed in",
                         true},
        ScreenAnswerCase{"refused",
                         {error_reply(proto::AgentErrorCode::Forbidden, "screen sharing is off")},
                         "refused",
                         "screen sharing is off",
                         true},
        ScreenAnswerCase{"another_answer",
                         {proto::AgentReply{proto::AgentReply::RunStarted{}}},
                         "failed",
                         "unexpected answer: RunStarted",
                         true},
        ScreenAnswerCase{
            "too_old", {}, "refused", std::string(AGENT_TOO_OLD_FOR_SCREEN_TEXT), true},
        ScreenAnswerCase{"unauthorized",
                         {std::nullopt, 0s, proto::CLOSE_UNAUTHORIZED},
                         "refused",
                         std::string(NOT_ALLOWED_ON_MACHINE_TEXT),
                         false},
        ScreenAnswerCase{"closed_otherwise",
                         {std::nullopt, 0s, proto::CloseReason{7, "gone"}},
                         "failed",
                         "waiting for the desktop: stream i/o: the connection closed",
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent's delay before it answers that the screen started.
class RemoteScreenDelayTest : public RemoteScreenTest,
                              public ::testing::WithParamInterface<std::chrono::seconds> {};

TEST_P(RemoteScreenDelayTest, TheAgentHasThirtySecondsForItsFirstAnswer) {
  serve({proto::AgentReply{proto::AgentReply::ScreenStarted{}}, GetParam()});
  std::optional<RemoteScreenOutcome> outcome;
  auto opening = [](auto* test, std::optional<RemoteScreenOutcome>* out) -> asio::awaitable<void> {
    *out = co_await test->open(test->input_);
  };
  auto opened = opening(this, &outcome);
  transport::testing::spawn(io_.get_executor(), std::move(opened));
  // The clock stands still until both sides wait on it: the device for the answer, the agent
  // out its delay. Then it moves to whichever deadline comes first.
  ASSERT_TRUE(run_until(io_, [&] { return *delaying_ && clock_.pending_waits() >= 2; }));
  clock_.advance(std::min<std::chrono::seconds>(GetParam(), SCREEN_ANSWER_LIMIT));
  ASSERT_TRUE(run_until(io_, [&] { return outcome.has_value(); }));
  if (GetParam() < SCREEN_ANSWER_LIMIT) {
    EXPECT_EQ(summary(*outcome).first, "started");
  } else {
    EXPECT_EQ(summary(*outcome),
              std::pair(std::string("failed"), std::string(TIMED_OUT_WAITING_FOR_DESKTOP_TEXT)));
  }
  if (auto* started = std::get_if<RemoteScreenOutcome::Started>(&outcome->value)) {
    close_connection_done(started->session.connection);
  }
  // The agent that answers too late ends too.
  clock_.advance(GetParam());
  EXPECT_TRUE(run(io_, machine_side_closed()));
}

INSTANTIATE_TEST_SUITE_P(Delays, RemoteScreenDelayTest, ::testing::Values(29s, 31s),
                         [](const auto& info) { return std::to_string(info.param.count()) + "s"; });

TEST_F(RemoteScreenTest, AViewerThatGoesAwayCancelsTheOpening) {
  // The machine never completes a handshake, so the opening is still connecting.
  start_machine({}, {});
  // The window sends a key, then the view goes away.
  sender_->send(proto::ScreenInput{proto::ScreenInput::Text{"a"}});
  asio::post(io_, [this] { sender_.reset(); });
  auto both = [&]() -> asio::awaitable<RemoteScreenOutcome> {
    co_return co_await open(input_);
  };
  auto outcome = run(io_, both());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(summary(*outcome).first, "cancelled");
}

} // namespace
} // namespace quorvel::mesh

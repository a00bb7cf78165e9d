// Questions to the network services of a control plane on loopback: what goes out, how each
// answer, refusal and silence reads for the caller, which time limits apply, and that every
// question that connected is closed with 0 "done". The device's timers run on a manual clock.

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/rules_questions.h"

#include "control_plane_double.h"

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/signed_rules_messages.h"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;
using Ports = proto::PortRulesReply;

// The tests step the clock by this limit less 1 ms and then by 1 ms, so a timeout is pinned to the
// millisecond: still waiting at 19.999 s, ended at 20 s.
constexpr std::chrono::seconds QUESTION_LIMIT = 20s;

std::string network() {
  return std::string(proto::NETWORK_PROTOCOL);
}

class ControlQuestionsTest : public testing::ControlPlaneDoubleTest {
protected:
  asio::awaitable<base::Result<Ports>> ask_ports(proto::NetworkRequest request) {
    return ask_network_question(node_, address_, std::move(request), QUESTION_LIMIT);
  }
  asio::awaitable<base::Result<Ports>> list_ports() {
    return ask_ports(proto::NetworkRequest{proto::NetworkRequest::ListPortRules{}});
  }

  // Starts `task`; once it waits on the clock lets `connecting` pass on it while the
  // handshake is still under way, then, once the control plane heard the request, lets each of
  // `answering` pass in turn. Gives whether the task had ended before each of those steps, and
  // its result when it ended after the last.
  template <class T>
  std::pair<std::vector<bool>, std::optional<base::Result<T>>>
  connect_slowly(asio::awaitable<base::Result<T>> task, base::Clock::duration connecting,
                 std::vector<base::Clock::duration> answering) {
    // The coroutine reads its captures through this closure object, not from its own frame, so the
    // closure must stay alive while the coroutine runs. As a named local it lasts past the call
    // that runs it.
    auto run =
        [&]() -> asio::awaitable<std::pair<std::vector<bool>, std::optional<base::Result<T>>>> {
      auto executor = co_await asio::this_coro::executor;
      // Room for one result lets the task deliver it before anyone receives, which is what ready()
      // looks for below.
      auto outcome = std::make_shared<testing::Outcome<T>>(executor, 1);
      // The task is spawned, not awaited: it waits on a clock that only this coroutine moves, so
      // awaiting it here would leave both stuck.
      transport::testing::spawn(executor, testing::detail::deliver(std::move(task), outcome));
      // Posting hands the executor to the task until it has set its first timer. Time that passed
      // before then would not count against the connecting limit.
      while (clock_.pending_waits() == 0) {
        co_await asio::post(executor, asio::use_awaitable);
      }
      // This coroutine does not suspend between the check above and this step, so the time falls
      // on the wait just seen. The step has to be shorter than the limit, or the connection itself
      // would time out.
      clock_.advance(connecting);
      (void)co_await heard_->async_receive(asio::as_tuple(asio::use_awaitable));
      std::vector<bool> ended_before;
      for (base::Clock::duration step : answering) {
        // The task may need several turns of the executor to get from a sent request to its next
        // timer, or from a fired timer to its result. A single post could move the clock or read
        // the state too early.
        for (int round = 0; round < 100; ++round) {
          co_await asio::post(executor, asio::use_awaitable);
        }
        // Noted before the step, so each flag tells the state after the steps before it. With
        // steps of 19.999 s and 1 ms the second flag is taken at 19.999 s; an end at 20 s shows
        // only in the result.
        ended_before.push_back(outcome->ready());
        clock_.advance(step);
      }
      std::optional<base::Result<T>> result;
      auto [code, last] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!code) {
        result = std::move(last);
      }
      co_return std::pair{std::move(ended_before), std::move(result)};
    };
    auto outcome = transport::testing::run(io_, run());
    // An empty outcome means the run did not finish. The empty pair then fails the callers'
    // comparison of flags, and nothing absent is dereferenced.
    if (!outcome) {
      return {};
    }
    return std::move(*outcome);
  }
};

TEST_F(ControlQuestionsTest, APortRulesAnswerComesBackAndTheConnectionIsClosedDone) {
  const Ports rules{Ports::PortRules{{proto::PortRule{7, {}}}}};
  start_control({network()}, answering(rules));
  // Two layers come back: the outer one is empty when the run did not finish, the inner one is the
  // question's own answer or error.
  auto reply = transport::testing::run(io_, list_ports());
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
  EXPECT_EQ(**reply, rules);
  ASSERT_EQ(seen_->bodies.size(), 1u);
  EXPECT_EQ(proto::decode<proto::NetworkRequest>(seen_->bodies[0]).value(),
            proto::NetworkRequest{proto::NetworkRequest::ListPortRules{}});
  expect_closed_done();
}

TEST_F(ControlQuestionsTest, ARefusalAboutPortsIsItsMessageAloneAndKeepsItsCode) {
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden,
                                    std::string(proto::ONLY_ADMIN_DEVICES)};
  start_control({network()}, answering(Ports{Ports::Refused{refusal}}));
  auto reply = transport::testing::run(io_, list_ports());
  ASSERT_TRUE(reply && !*reply);
  // Comparing the whole chain shows that nothing is wrapped around the refusal, since any added
  // context would appear in this text. The code stays reachable through control_refusal, so
  // callers need not parse the message.
  EXPECT_EQ(reply->error().chain_text(), "only admin devices can do this");
  ASSERT_NE(control_refusal(reply->error()), nullptr);
  EXPECT_EQ(*control_refusal(reply->error()), refusal);
  expect_closed_done();
}

TEST_F(ControlQuestionsTest, AnswersOfAnotherKindAreTheCallersToCheck) {
  // Removing answered as if adding: the question gives it back, the caller names it.
  const Ports added{Ports::PortRuleAdded{proto::PortRule{3, {}}}};
  start_control({network()}, answering(added));
  auto reply = transport::testing::run(
      io_, ask_ports(proto::NetworkRequest{proto::NetworkRequest::RemovePortRule{3}}));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
  // The question sorts out refusals but does not match the kind of answer to the request. A caller
  // that skips this check would take an added rule 3 for a removed one.
  EXPECT_TRUE(unexpected_port_rules_answer(**reply).chain_text().starts_with(
      "unexpected response: PortRuleAdded"))
      << unexpected_port_rules_answer(**reply).chain_text();
}

// The signed rules question turns Refused into an error just as the ports question does, so
// callers of both can look at the error alone and get the code from it.
TEST_F(ControlQuestionsTest, ARefusalOnTheSignedRulesProtocolFailsAsTheControlPlanes) {
  const proto::ControlError refusal{proto::ControlErrorCode::NotFound, "no such version"};
  start_control({std::string(proto::TRUST_PROTOCOL)},
                answering(proto::TrustReply{proto::TrustReply::Refused{refusal}}));
  auto reply = transport::testing::run(
      io_,
      ask_rules_over_trust(node_, address_, proto::TrustRequest{proto::TrustRequest::Versions{}},
                           QUESTION_LIMIT));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().chain_text(), "no such version");
  EXPECT_EQ(control_refusal_code(reply->error()), proto::ControlErrorCode::NotFound);
  expect_closed_done();
}

// The general question does not look inside the reply: a refusal is a successful result here.
// Callers of ask_control_plane have to check for Refused themselves, unlike callers of the ports
// and signed rules questions.
TEST_F(ControlQuestionsTest, RefusalsOfTheOtherServicesComeBackAsAnswers) {
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden, "not here"};
  const proto::SubnetReply subnets{proto::SubnetReply::Refused{refusal}};
  start_control({std::string(proto::SUBNET_PROTOCOL)}, answering(subnets));
  auto reply = transport::testing::run(io_, ask_control_plane<proto::SubnetReply>(
                                                node_, address_, proto::SUBNET_PROTOCOL,
                                                proto::SubnetRequest{proto::SubnetRequest::Watch{}},
                                                QUESTION_LIMIT));
  ASSERT_TRUE(reply && *reply) << reply->error().chain_text();
  EXPECT_EQ(**reply, subnets);
  expect_closed_done();
}

TEST_F(ControlQuestionsTest, AControlPlaneThatNeverCompletesTheConnectionIsNotAskedAboutPorts) {
  // The vector type is spelled out because start_control can also be called with a behaviour
  // alone, and bare braces would not say which is meant.
  start_control(std::vector<std::string>{});
  auto outcome =
      transport::testing::run(io_, let_time_pass(list_ports(), false, {QUESTION_LIMIT - 1ms, 1ms}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, (std::vector<bool>{false, false}));
  ASSERT_TRUE(outcome->second && !*outcome->second);
  EXPECT_EQ(outcome->second->error().chain_text(),
            "the control plane does not answer questions about ports; it may need an update");
  // The text speaks of an update, yet the kind still says that time ran out, so code that sorts
  // errors by kind is not misled by the friendlier wording.
  EXPECT_EQ(outcome->second->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_TRUE(seen_->connections.empty());
}

// The answer has a limit of its own, counted from the moment the connection stood: a
// connection that took most of the limit still leaves the whole limit for the answer.
TEST_F(ControlQuestionsTest, TheAnswerHasTheWholeLimitAgainAfterASlowConnection) {
  start_control({network()}, Behaviour{Reaction::Silent, {}});
  // The connection uses 15 s, then the answer is still awaited 19.999 s later, 34.999 s after the
  // start. Were one limit shared by both phases, the question would have ended 5 s into the wait
  // for the answer and the second flag would be true.
  auto [ended_before, reply] = connect_slowly(list_ports(), 15s, {QUESTION_LIMIT - 1ms, 1ms});
  EXPECT_EQ(ended_before, (std::vector<bool>{false, false}));
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().chain_text(), "the control plane does not answer");
  EXPECT_EQ(reply->error().kind(), base::ErrorKind::TimedOut);
  expect_closed_done();
}

TEST_F(ControlQuestionsTest, TheSignedRulesQuestionHasTheSameTwoLimits) {
  start_control({std::string(proto::TRUST_PROTOCOL)}, Behaviour{Reaction::Silent, {}});
  auto [ended_before, reply] = connect_slowly(
      ask_rules_over_trust(node_, address_, proto::TrustRequest{proto::TrustRequest::Versions{}},
                           QUESTION_LIMIT),
      15s, {QUESTION_LIMIT - 1ms, 1ms});
  EXPECT_EQ(ended_before, (std::vector<bool>{false, false}));
  ASSERT_TRUE(reply && !*reply);
  // Once connected, silence gives the same plain text as for ports, without the hint about an
  // update.
  EXPECT_EQ(reply->error().chain_text(), "the control plane does not answer");
  expect_closed_done();
}

TEST_F(ControlQuestionsTest, AFailedConnectionNamesTheControlPlaneInLowercaseHex) {
  // The control plane serves another protocol only, so the handshake fails.
  start_control({std::string(proto::CONTROL_PROTOCOL)});
  auto reply = transport::testing::run(io_, list_ports());
  ASSERT_TRUE(reply && !*reply);
  const std::string id = control_key_.id().to_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  const std::string text = reply->error().chain_text();
  EXPECT_TRUE(text.starts_with(fmt::format("connecting to the control plane {}: ", id))) << text;
  // The text must be longer than the prefix, so a cause has to follow it. The wording of the cause
  // is left open.
  EXPECT_GT(text.size(), fmt::format("connecting to the control plane {}: ", id).size());
}

TEST_F(ControlQuestionsTest, AnUnreadableAnswerFailsWhileReadingAndStillClosesDone) {
  // 200 is no kind of answer.
  start_control({network()}, Behaviour{Reaction::Answer, base::Bytes{200}});
  auto reply = transport::testing::run(io_, list_ports());
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().message(), proto::READING_CONTROL_ANSWER_TEXT)
      << reply->error().chain_text();
  // Bytes that cannot be decoded must not pass for a refusal: callers use this pointer to tell a
  // control plane that said no from an exchange that failed.
  EXPECT_EQ(control_refusal(reply->error()), nullptr);
  expect_closed_done();
}

TEST(QuestionTopic, EachProtocolIdWhole) {
  struct Case {
    std::string_view protocol;
    std::string_view topic;
  };
  // The ids are written out rather than taken from the proto constants, so a changed constant
  // shows up as a failure here. Whatever matches none of the four known ids falls back to "DNS",
  // even an empty id. A comparison by prefix would wrongly give "ports" for quorvel/network/10.
  const std::vector<Case> cases = {
      {"quorvel/trust/1", "signed rules"},
      {"quorvel/subnet/1", "subnets"},
      {"quorvel/console/1", "a console on a website"},
      {"quorvel/network/1", "ports"},
      {"quorvel/network/2", "DNS"},
      {"quorvel/https/1", "DNS"},
      // Compared whole: neither a longer id nor a prefix is the same protocol.
      {"quorvel/network/10", "DNS"},
      {"quorvel/network/", "DNS"},
      {"QUORVEL/TRUST/1", "DNS"},
      {"", "DNS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(question_topic(c.protocol), c.topic) << c.protocol;
  }
}

} // namespace
} // namespace quorvel::mesh

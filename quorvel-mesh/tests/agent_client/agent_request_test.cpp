// One question to a test agent: the answer of whatever kind comes back and the connection is
// closed with "done"; an agent that answers nothing is explained by the command's hint, or by
// the connection's close when the agent shut this device out.

#include "quorvel/mesh/agent_client/agent_request.h"

#include "agent_client_fixture.h"

#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using testing::AgentCall;
using transport::testing::run;

class AgentRequestTest : public testing::AgentClientFixture {};

// The handler and the checks share the recorded requests through one shared_ptr, so the handler
// can append while the client call runs and the test reads them afterwards. A refusal by the agent
// must come back as a value, not as a failed result: ErrorBody with Forbidden is compared as an
// ordinary reply.
TEST_F(AgentRequestTest, AnErrorAnswerIsAnAnswerAndTheConnectionIsClosedDone) {
  auto requests = std::make_shared<std::vector<proto::AgentRequest>>();
  auto& agent = start_agent([requests](AgentCall call) -> asio::awaitable<void> {
    requests->push_back(call.request);
    const proto::AgentReply refusal{proto::ErrorBody{proto::AgentErrorCode::Forbidden, "no"}};
    (void)co_await testing::answer_and_finish(call.stream, refusal);
  });
  const proto::AgentCommand command{proto::AgentCommand::Logs{20}};
  auto reply = run(io_, ask_agent_once(target(), command));
  // The outer check is for run itself having produced a value, the inner one for the request's own
  // result; each has to hold before the next dereference.
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().chain_text();
  EXPECT_EQ(**reply, (proto::AgentReply{proto::ErrorBody{proto::AgentErrorCode::Forbidden, "no"}}));
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(requests->front(), (proto::AgentRequest{4, command}));
  // This is the close as the agent's end saw it, so ByPeer here means that the client closed the
  // connection.
  auto closed = run(io_, agent.last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->kind, transport::CloseReason::Kind::ByPeer);
  EXPECT_EQ((*closed)->code, proto::CLOSE_DONE.code);
  EXPECT_EQ((*closed)->reason, proto::CLOSE_DONE.reason);
}

// How the agent leaves a request unanswered.
enum class Silence {
  // It finishes the stream without a frame.
  EndsStream,
  // It closes the connection as a refusal of this device.
  ClosesUnauthorized,
};

struct SilentCase {
  const char* name;
  proto::AgentCommand command;
  Silence silence;
  // The whole text of the failure; empty for the closed connection, whose text is built from
  // the close reason.
  std::string want;
};

// One agent serves all the cases, and the table sets which kind of silence it shows. With a stream
// that ends early, KeepAwake and ClearLogs give the same too-old text, Admin gives its own, and
// Info has no hint, so the bare read error shows through. With a refused connection the close
// reason replaces the hint, even for KeepAwake, which has one.
TEST_F(AgentRequestTest, AnUnansweredRequestIsExplainedByItsHintOrTheClose) {
  using C = proto::AgentCommand;
  const std::vector<SilentCase> cases = {
      {"keep awake", C{C::KeepAwake{}}, Silence::EndsStream, std::string(AGENT_TOO_OLD_TEXT)},
      {"admin", C{C::Admin{"pw", proto::AdminFileRequest{proto::ListRequest{"/"}}}},
       Silence::EndsStream, std::string(AGENT_TOO_OLD_FOR_ADMIN_TEXT)},
      {"clear logs", C{C::ClearLogs{}}, Silence::EndsStream, std::string(AGENT_TOO_OLD_TEXT)},
      {"info", C{C::Info{}}, Silence::EndsStream, "reading response: stream i/o: early eof"},
      {"keep awake refused", C{C::KeepAwake{true}}, Silence::ClosesUnauthorized, ""},
      {"info refused", C{C::Info{}}, Silence::ClosesUnauthorized, ""},
  };
  // The agent's handler reads this value on each call, so the loop must set it before it sends the
  // request.
  auto silence = std::make_shared<Silence>();
  start_agent([silence](AgentCall call) -> asio::awaitable<void> {
    if (*silence == Silence::ClosesUnauthorized) {
      call.connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
      co_return;
    }
    (void)co_await call.stream.send.finish();
  });
  for (const SilentCase& each : cases) {
    SCOPED_TRACE(each.name);
    *silence = each.silence;
    auto reply = run(io_, ask_agent_once(target(), each.command));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    if (each.silence == Silence::EndsStream) {
      EXPECT_EQ(reply->error().chain_text(), each.want);
      continue;
    }
    // Seen from the client, the peer that closed is the agent, so the expected text is built from
    // a ByPeer reason.
    const transport::CloseReason by_agent{transport::CloseReason::Kind::ByPeer,
                                          proto::CLOSE_UNAUTHORIZED.code,
                                          std::string(proto::CLOSE_UNAUTHORIZED.reason)};
    EXPECT_EQ(reply->error().chain_text(), agent_closed_connection_text(by_agent));
    // The line above compares with the text of a library function; this one also pins a word of
    // the reason, so a function that dropped it would not pass.
    EXPECT_NE(reply->error().chain_text().find("unauthorized"), std::string::npos);
  }
}

// The whole texts are written out here instead of being built by the library. Code 403 gets the
// advice about joining the network or trusting the device; code 429 and the idle close end right
// after their code, since that advice would mislead there.
TEST_F(AgentRequestTest, OnlyARefusalOfThisDeviceIsExplainedAsOne) {
  struct Case {
    std::string name;
    proto::CloseReason close;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"too many connections", proto::CLOSE_TOO_MANY_CONNECTIONS,
       "agent closed the connection: closed by the other endpoint: too many connections (code "
       "429)"},
      {"idle", proto::CLOSE_IDLE,
       fmt::format("agent closed the connection: closed by the other endpoint: {} (code {})",
                   proto::CLOSE_IDLE.reason, proto::CLOSE_IDLE.code)},
      {"unauthorized", proto::CLOSE_UNAUTHORIZED,
       "agent closed the connection: closed by the other endpoint: unauthorized (code 403) (this "
       "device is not allowed there: join its network, or have it run `quorveld trust`)"},
  };
  // The handler holds this same object and reads it when called, so one agent can close with a
  // different reason in each case.
  auto close = std::make_shared<proto::CloseReason>();
  start_agent([close](AgentCall call) -> asio::awaitable<void> {
    call.connection.close(close->code, close->reason);
    co_return;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *close = c.close;
    auto reply =
        run(io_, ask_agent_once(target(), proto::AgentCommand{proto::AgentCommand::Info{}}));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().chain_text(), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh

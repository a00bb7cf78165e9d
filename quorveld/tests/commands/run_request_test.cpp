// Run requests over a real agent stream (an agent on loopback whose Run service is the run
// handler): input and output round trips, the exit code, the one-second rule after the
// command's exit, refused texts, and a disconnect that ends the command's whole tree and is
// audited, whether or not the device had finished its input.

#include "quorvel/agent/commands/run_request.h"

#include "../agent_fixture.h"
#include "process_scan.h"

#include "quorvel/agent/commands/command_plan.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;
using proto::RunEvent;
using namespace std::chrono_literals;

// How the device ends its side of a run.
enum class DeviceEnd {
  // Finishes its input and reads the run to its end.
  ReadsToTheEnd,
  // Closes the connection once output arrived, its input still open.
  CutsWithInputOpen,
  // Finishes its input, then closes the connection once output arrived.
  CutsAfterItsInput,
};

// What the device saw of one run.
struct Seen {
  std::optional<AgentReply> answer;
  std::string stdout;
  std::string stderr;
  std::optional<RunEvent> last;
  bool finished = false;
};

class RunRequestTest : public testing::AgentFixture {
protected:
  RunRequestTest() {
    context_->audit = audit_;
    AgentServices services;
    services.serve_run =
        [context = context_](const Agent&, crypto::EndpointId peer,
                             proto::AgentCommand::Run request, std::optional<std::string> account,
                             AgentStream& stream, transport::WeakConnection connection) {
          return handle_run_request(*context, peer, std::move(account), std::move(request), stream,
                                    std::move(connection));
        };
    start_agent({device_key_.id()}, std::move(services));
  }

  // Sends `command` with `input`, then ends as `end` says.
  asio::awaitable<Seen> run(std::string command, std::string input, DeviceEnd end) {
    const bool cut_after_first_output = end != DeviceEnd::ReadsToTheEnd;
    Seen seen;
    auto connection = co_await mesh::connect_agent(node_, device_key_, agent_key_.id());
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return seen;
    }
    auto stream = co_await mesh::open_packed_stream(*connection);
    EXPECT_TRUE(stream);
    proto::AgentRequest request{
        .request = {proto::AgentCommand::Run{.command = command, .cwd = std::nullopt}}};
    EXPECT_TRUE(co_await proto::send_typed_message(stream->send, request));
    if (!input.empty()) {
      EXPECT_TRUE(co_await proto::detail::write_all(
          stream->send,
          base::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
      EXPECT_TRUE(co_await stream->send.end_message());
    }
    if (end != DeviceEnd::CutsWithInputOpen) {
      EXPECT_TRUE(co_await stream->send.finish());
    }
    auto answer = co_await proto::receive_typed_message<AgentReply>(stream->recv);
    if (!answer) {
      co_return seen;
    }
    seen.answer = *answer;
    for (;;) {
      auto event = co_await proto::receive_typed_message<RunEvent>(stream->recv);
      if (!event) {
        seen.finished = event.error().is(base::ErrorKind::UnexpectedEof);
        break;
      }
      if (const auto* out = std::get_if<RunEvent::Stdout>(&event->value)) {
        seen.stdout.append(out->bytes.begin(), out->bytes.end());
        if (cut_after_first_output) {
          connection->close(1, "cut");
          break;
        }
      } else if (const auto* err = std::get_if<RunEvent::Stderr>(&event->value)) {
        seen.stderr.append(err->bytes.begin(), err->bytes.end());
      } else {
        seen.last = *event;
      }
    }
    connection->close(0, "done");
    co_return seen;
  }

  Seen run_now(std::string command, std::string input = {},
               DeviceEnd end = DeviceEnd::ReadsToTheEnd) {
    auto seen = transport::testing::run(io_, run(std::move(command), std::move(input), end));
    EXPECT_TRUE(seen);
    return seen ? *seen : Seen{};
  }

  // Whether `group` has no process left within a few seconds, the loop running meanwhile.
  bool group_ends(long group) {
    auto gone = [group]() -> asio::awaitable<bool> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && testing::group_has_processes(group); ++i) {
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return !testing::group_has_processes(group);
    };
    return transport::testing::run(io_, gone()) == true;
  }

  std::shared_ptr<CommandContext> context_ = std::make_shared<CommandContext>();
};

TEST_F(RunRequestTest, InputReachesTheCommandAndOutputAndExitComeBack) {
  Seen seen = run_now("cat; printf err >&2; exit 3", "hello through cat");
  ASSERT_TRUE(seen.answer);
  EXPECT_TRUE(std::holds_alternative<AgentReply::RunStarted>(seen.answer->value));
  EXPECT_EQ(seen.stdout, "hello through cat");
  EXPECT_EQ(seen.stderr, "err");
  EXPECT_EQ(seen.last, (RunEvent{RunEvent::Exit{3}}));
  EXPECT_TRUE(seen.finished);
}

TEST_F(RunRequestTest, FinishedInputIsAnEmptyInput) {
  Seen seen = run_now("wc -c");
  EXPECT_EQ(seen.stdout.find_first_not_of(' '), seen.stdout.find('0'));
  EXPECT_EQ(seen.last, (RunEvent{RunEvent::Exit{0}}));
}

TEST_F(RunRequestTest, OutputAfterTheExitFlowsWhileItComesWithinASecond) {
  // The background writer keeps the output pipe open after the shell's exit.
  Seen seen = run_now("(sleep 0.3; echo late; sleep 3; echo never) & echo early; exit 5");
  EXPECT_EQ(seen.stdout, "early\nlate\n");
  EXPECT_EQ(seen.last, (RunEvent{RunEvent::Exit{5}}));
}

TEST_F(RunRequestTest, RefusedTextIsAnswered) {
  Seen seen = run_now("   ");
  ASSERT_TRUE(seen.answer);
  const auto* error = std::get_if<proto::ErrorBody>(&seen.answer->value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, proto::AgentErrorCode::SpawnFailed);
  EXPECT_EQ(error->message, "the command is empty or contains NUL");
  EXPECT_FALSE(seen.last);
}

TEST_F(RunRequestTest, DisconnectEndsTheWholeTreeAndIsAudited) {
  // A device that finished its input leaves nothing on the stream to fail: the agent has to
  // notice the connection's close (it once let such a command run for ever, unaudited).
  for (DeviceEnd end : {DeviceEnd::CutsWithInputOpen, DeviceEnd::CutsAfterItsInput}) {
    SCOPED_TRACE(end == DeviceEnd::CutsWithInputOpen ? "input open" : "input finished");
    const std::size_t audited = audit_events<proto::AuditEvent::Exec>().size();
    Seen seen = run_now("cut -d' ' -f5 /proc/$$/stat; sleep 600 & sleep 600", {}, end);
    ASSERT_FALSE(seen.stdout.empty());
    long group = std::stol(seen.stdout);
    EXPECT_TRUE(group_ends(group));
    // The started record, then the end's.
    EXPECT_TRUE(
        run_until([&] { return audit_events<proto::AuditEvent::Exec>().size() >= audited + 2; }));
    const auto events = audit_events<proto::AuditEvent::Exec>();
    ASSERT_EQ(events.size(), audited + 2);
    EXPECT_EQ(events.back().outcome,
              (proto::Outcome{proto::Outcome::Failed{"stopped: the device disconnected"}}));
  }
}

} // namespace
} // namespace quorvel::agent

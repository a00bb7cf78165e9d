// A pane's shell session over a real connection to a test agent on loopback: the agent's framed
// output reaches the screen, typing reaches the agent, an exit closes the connection with 0
// "done", and a Stop tells the agent to stop the shell while a read of its stream is under way.

#include "quorvel/desktop/term/shell_session.h"

#include "screen_rows.h"

#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "../agent_double_fixture.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;

constexpr proto::ShellSessionId MESH_SESSION = {1,  1,  2,  3,   5,   8, 13, 21,
                                                34, 55, 89, 144, 233, 0, 0,  1};

// What the agent saw of the app.
struct AgentSide {
  std::vector<proto::AgentCommand> requests;
  std::vector<proto::ShellInput> inputs;
  // Whether the agent ends with Exit after the first input, or waits for the app's Close.
  bool exit_after_input = true;
};

proto::ShellOutput output_of(std::string_view text) {
  return proto::ShellOutput{proto::ShellOutput::Data{base::Bytes(text.begin(), text.end())}};
}

asio::awaitable<void> serve_shell(mesh::testing::AgentCall call, std::shared_ptr<AgentSide> side) {
  side->requests.push_back(call.request.request);
  const AgentReply started{AgentReply::ShellStarted{"/bin/sh", MESH_SESSION, 300}};
  if (!co_await proto::send_typed_message(call.stream.send, started)) {
    co_return;
  }
  for (std::string_view piece : {"hel", "lo"}) {
    const proto::ShellOutput output = output_of(piece);
    if (!co_await proto::send_typed_message(call.stream.send, output)) {
      co_return;
    }
  }
  for (;;) {
    auto input = co_await proto::receive_typed_message<proto::ShellInput>(call.stream.recv);
    if (!input) {
      co_return;
    }
    side->inputs.push_back(*input);
    if (std::holds_alternative<proto::ShellInput::Close>(input->value)) {
      (void)co_await call.stream.send.finish();
      co_return;
    }
    if (side->exit_after_input) {
      const proto::ShellOutput exit{proto::ShellOutput::Exit{3}};
      (void)co_await proto::send_typed_message(call.stream.send, exit);
      (void)co_await call.stream.send.finish();
      co_return;
    }
  }
}

class ShellSessionOverTheMesh : public testing::AgentDoubleTest {
protected:
  void start_agent() {
    AgentDoubleTest::start_agent([side = side_](mesh::testing::AgentCall call) {
      return serve_shell(std::move(call), side);
    });
  }

  // Runs the session to its end.
  void run_session() {
    ShellSessionSetup setup{std::nullopt, mesh_shell_agent(node_, device_key_, agent_->id()),
                            terminal_, input_, [] {
                            }};
    transport::testing::run(io_, run_shell_session(std::move(setup), clock_));
  }

  std::vector<std::string> rows() const {
    return terminal_->with_screen([](const TerminalScreen& s) { return testing::screen_rows(s); });
  }

  std::shared_ptr<AgentSide> side_ = std::make_shared<AgentSide>();
  std::shared_ptr<TerminalShared> terminal_ = std::make_shared<TerminalShared>();
  std::shared_ptr<ShellInputQueue> input_ = std::make_shared<ShellInputQueue>();
};

TEST_F(ShellSessionOverTheMesh, OutputComesOnTheScreenTypingGoesOutAndAnExitClosesDone) {
  start_agent();
  ASSERT_TRUE(input_->send(shell_input::Bytes{"ls\r"}));
  run_session();
  ASSERT_EQ(side_->requests.size(), 1U);
  const auto& shell = std::get<proto::AgentCommand::Shell>(side_->requests[0].value);
  EXPECT_EQ(shell.cols, 80);
  EXPECT_EQ(shell.rows, 24);
  EXPECT_EQ(shell.term, "xterm-256color");
  EXPECT_EQ(rows(), std::vector<std::string>{"hello"});
  EXPECT_EQ(terminal_->output_count(), 2U);
  ASSERT_EQ(side_->inputs.size(), 1U);
  EXPECT_EQ(side_->inputs[0],
            (proto::ShellInput{proto::ShellInput::Data{base::Bytes{'l', 's', '\r'}}}));
  EXPECT_EQ(terminal_->status(), ShellStatus{shell_status::Ended{3}});
  auto closed = transport::testing::run(io_, agent_->last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->code, 0U);
  EXPECT_EQ((*closed)->reason, "done");
}

TEST_F(ShellSessionOverTheMesh, AStopWhileTheOutputIsReadTellsTheAgentToStopTheShell) {
  side_->exit_after_input = false;
  start_agent();
  ASSERT_TRUE(input_->send(shell_input::Bytes{"x"}));
  // The pane lets go once the session has shown the output.
  std::shared_ptr<ShellInputQueue> input = input_;
  std::shared_ptr<TerminalShared> terminal = terminal_;
  ShellSessionSetup setup{std::nullopt, mesh_shell_agent(node_, device_key_, agent_->id()),
                          terminal_, input_, [input, terminal] {
                            if (terminal->output_count() == 2) {
                              input->close_sending();
                            }
                          }};
  transport::testing::run(io_, run_shell_session(std::move(setup), clock_));
  EXPECT_EQ(rows(), std::vector<std::string>{"hello"});
  EXPECT_EQ(terminal_->status(), ShellStatus{shell_status::Running{}});
  auto closed = transport::testing::run(io_, agent_->last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->reason, "closed");
  ASSERT_FALSE(side_->inputs.empty());
  EXPECT_EQ(side_->inputs.back(), (proto::ShellInput{proto::ShellInput::Close{}}));
}

} // namespace
} // namespace quorvel::desktop

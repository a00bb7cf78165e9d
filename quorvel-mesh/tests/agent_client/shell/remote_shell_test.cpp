// Remote shells against a test agent that plays a terminal: what the requests look like on the
// wire, a shell that is started, cut, re-attached where its output left off and closed, and
// how refusals and failures of starting and re-attaching read.

#include "quorvel/mesh/agent_client/shell/remote_shell.h"

#include "../agent_client_fixture.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/hex.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::AgentReply;
using testing::AgentCall;
using transport::testing::run;
using C = proto::AgentCommand;

constexpr proto::ShellSessionId SESSION = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

base::Bytes terminal_bytes(std::string_view text) {
  return base::Bytes(text.begin(), text.end());
}

std::string terminal_text(base::ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The agent's side of one terminal: everything the shell wrote, so that a re-attachment can
// be served from any position, and what the agent saw of the app.
struct Terminal {
  base::Bytes output = terminal_bytes("hello\nworld\n");
  // Output sent on the first stream; the rest is written while no stream is attached.
  std::size_t written_before_cut = 6;
  std::vector<std::uint64_t> attach_offsets;
  // The bytes of the frame that followed the answer, hex.
  std::vector<std::string> last_frames;
  // Whether the agent ends its half of the stream when the app closes the shell.
  bool ends_stream_on_close = true;
};

// Serves `Shell` and `ShellAttach` as a terminal: answers, writes output, then waits for the
// app's `Close` frame and reads it raw.
asio::awaitable<void> serve_terminal(AgentCall call, std::shared_ptr<Terminal> terminal) {
  std::size_t from = 0;
  std::size_t to = terminal->written_before_cut;
  if (std::holds_alternative<C::Shell>(call.request.request.value) ||
      std::holds_alternative<C::AsAccount>(call.request.request.value)) {
    const AgentReply started{AgentReply::ShellStarted{"/bin/sh", SESSION, 30}};
    if (!co_await proto::send_typed_message(call.stream.send, started)) {
      co_return;
    }
  } else if (const auto* attach = std::get_if<C::ShellAttach>(&call.request.request.value)) {
    terminal->attach_offsets.push_back(attach->resume_from);
    from = std::min<std::size_t>(attach->resume_from, terminal->output.size());
    to = terminal->output.size();
    const AgentReply attached{AgentReply::ShellAttached{"/bin/sh", from, 0}};
    if (!co_await proto::send_typed_message(call.stream.send, attached)) {
      co_return;
    }
  }
  if (to > from) {
    auto output = base::ByteView(terminal->output).subspan(from, to - from);
    if (!co_await testing::write_data(call.stream.send, output)) {
      co_return;
    }
  }
  std::array<std::uint8_t, 5> frame{};
  if (!co_await read_packed_block(call.stream.recv, frame)) {
    co_return;
  }
  terminal->last_frames.push_back(base::to_hex(frame));
  if (terminal->ends_stream_on_close) {
    (void)co_await call.stream.send.finish();
    co_return;
  }
  // An agent that never lets go of the stream: it stays until the connection goes.
  (void)co_await call.connection.closed();
}

class RemoteShellTest : public testing::AgentClientFixture {
protected:
  ShellOptions options() const { return ShellOptions{std::nullopt, "vt", 80, 24, std::nullopt}; }

  // Reads exactly `count` bytes of shell output.
  std::string read_output(AgentStream& stream, std::size_t count) {
    base::Bytes got(count);
    auto read = run(io_, read_packed_block(stream.recv, got));
    EXPECT_TRUE(read && *read) << (read ? read->error().chain_text() : "hung");
    return terminal_text(got);
  }

  std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
};

TEST_F(RemoteShellTest, RequestsGoOnTheWireAsTheAgentReadsThem) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(AgentTarget)> operation;
    // The request's body, hex.
    std::string body;
  };
  const auto start = [](ShellOptions options) {
    return [options](AgentTarget target) -> asio::awaitable<void> {
      auto started = co_await start_shell_session(std::move(target), options);
      EXPECT_TRUE(started) << started.error().chain_text();
    };
  };
  const std::vector<Case> cases = {
      // 4, Shell, 80, 24, no argv, term "vt".
      {"default shell", start({std::nullopt, "vt", 80, 24, std::nullopt}),
       "04025018"
       "0001027674"},
      // 4, Shell, 80, 24, argv ["/bin/zsh"], no term.
      {"program", start({"/bin/zsh", std::nullopt, 80, 24, std::nullopt}),
       "04025018"
       "0101082f62696e2f7a736800"},
      // 4, AsAccount "ops", Shell 80, 24, no argv, no term.
      {"run-as account", start({std::nullopt, std::nullopt, 80, 24, "ops"}),
       "040f036f7073"
       "0250180000"},
      // 4, ShellAttach, the session's 16 bytes, offset 300, 120, 40.
      {"re-attach",
       [](AgentTarget target) -> asio::awaitable<void> {
         auto attached = co_await attach_shell_session(std::move(target), SESSION, 300, 120, 40);
         EXPECT_TRUE(std::holds_alternative<AttachOutcome::Attached>(attached.value));
       },
       "0403"
       "0102030405060708090a0b0c0d0e0f10"
       "ac027828"},
  };
  auto bodies = std::make_shared<std::vector<std::string>>();
  start_agent([bodies](AgentCall call) -> asio::awaitable<void> {
    bodies->push_back(base::to_hex(call.body));
    const bool attach = std::holds_alternative<C::ShellAttach>(call.request.request.value);
    const AgentReply answer = attach ? AgentReply{AgentReply::ShellAttached{"/bin/sh", 300, 0}}
                                     : AgentReply{AgentReply::ShellStarted{"/bin/sh", SESSION, 30}};
    (void)co_await testing::answer_and_finish(call.stream, answer);
  });
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    bodies->clear();
    ASSERT_TRUE(run(io_, each.operation(target())));
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_EQ(bodies->front(), each.body);
  }
}

TEST_F(RemoteShellTest, AGraceLongerThanACenturyIsKeptACentury) {
  start_agent([](AgentCall call) -> asio::awaitable<void> {
    const AgentReply answer{
        AgentReply::ShellStarted{"/bin/sh", SESSION, std::numeric_limits<std::uint64_t>::max()}};
    (void)co_await testing::answer_and_finish(call.stream, answer);
  });
  auto started = run(io_, start_shell_session(target(SHELL_START_CONNECT_LIMIT), options()));
  ASSERT_TRUE(started && *started) << (started ? started->error().chain_text() : "hung");
  EXPECT_EQ((*started)->detach_grace, proto::LONGEST_DETACH_GRACE);
}

TEST_F(RemoteShellTest, AShellIsReattachedWhereItsOutputLeftOffAndClosedWithItsCloseFrame) {
  auto& agent = start_agent(
      [terminal = terminal_](AgentCall call) { return serve_terminal(std::move(call), terminal); });
  auto started = run(io_, start_shell_session(target(SHELL_START_CONNECT_LIMIT), options()));
  ASSERT_TRUE(started && *started) << (started ? started->error().chain_text() : "hung");
  EXPECT_EQ((*started)->session_id, SESSION);
  EXPECT_EQ((*started)->detach_grace, 30s);
  EXPECT_EQ(read_output((*started)->stream, 6), "hello\n");

  // The connection breaks; the shell lives on at the agent.
  (*started)->connection.close(1, "cut");
  auto attached =
      run(io_, attach_shell_session(target(SHELL_ATTACH_CONNECT_LIMIT), SESSION, 6, 100, 30));
  ASSERT_TRUE(attached);
  auto* shell = std::get_if<AttachOutcome::Attached>(&attached->value);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->resumed_from, 6u);
  EXPECT_EQ(shell->lost_bytes, 0u);
  EXPECT_EQ(terminal_->attach_offsets, std::vector<std::uint64_t>{6});
  EXPECT_EQ(read_output(shell->stream, 6), "world\n");

  // The agent lets go of the stream at once, so no time passes on the clock.
  ASSERT_TRUE(
      run(io_, close_shell_stream(clock_, std::move(shell->connection), std::move(shell->stream))));
  // Before packing, a `Close` is the frame of length 1 holding variant 2.
  EXPECT_EQ(terminal_->last_frames, std::vector<std::string>{"0000000102"});
  auto closed = run(io_, agent.last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->code, 0u);
  EXPECT_EQ((*closed)->reason, SHELL_CLOSED_REASON);
}

TEST_F(RemoteShellTest, ClosingGivesUpWaitingForAnAgentThatKeepsTheStreamAfterHalfASecond) {
  terminal_->ends_stream_on_close = false;
  auto& agent = start_agent(
      [terminal = terminal_](AgentCall call) { return serve_terminal(std::move(call), terminal); });
  auto started = run(io_, start_shell_session(target(), options()));
  ASSERT_TRUE(started && *started) << (started ? started->error().chain_text() : "hung");

  auto closing = asio::co_spawn(
      io_,
      close_shell_stream(clock_, std::move((*started)->connection), std::move((*started)->stream)),
      asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
  io_.restart();
  while (terminal_->last_frames.empty() || clock_.pending_waits() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the close did not start waiting";
    io_.run_one_for(10ms);
  }
  clock_.advance(SHELL_CLOSE_WAIT - 1ms);
  io_.poll();
  EXPECT_NE(closing.wait_for(0s), std::future_status::ready) << "stopped waiting early";
  clock_.advance(1ms);
  while (closing.wait_for(0s) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the close hung";
    io_.run_one_for(10ms);
  }
  auto closed = run(io_, agent.last_connection_closed());
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->reason, SHELL_CLOSED_REASON);
}

// What the agent does instead of serving a terminal.
enum class Misbehaviour { Refuses, AnswersTheOtherKind, ShutsOut, Cuts };

asio::awaitable<void> misbehave(AgentCall call, Misbehaviour how) {
  const bool attach = std::holds_alternative<C::ShellAttach>(call.request.request.value);
  // Answers are named before they are awaited: g++ 12 mishandles temporaries there.
  const AgentReply refusal{proto::ErrorBody{proto::AgentErrorCode::NotFound, "no such shell"}};
  const AgentReply other_kind = attach
                                    ? AgentReply{AgentReply::ShellStarted{"/bin/sh", SESSION, 30}}
                                    : AgentReply{AgentReply::ShellAttached{"/bin/sh", 0, 0}};
  switch (how) {
  case Misbehaviour::Refuses:
    (void)co_await testing::answer_and_finish(call.stream, refusal);
    co_return;
  case Misbehaviour::AnswersTheOtherKind:
    (void)co_await testing::answer_and_finish(call.stream, other_kind);
    co_return;
  case Misbehaviour::ShutsOut:
    call.connection.close(proto::CLOSE_UNAUTHORIZED.code, proto::CLOSE_UNAUTHORIZED.reason);
    co_return;
  case Misbehaviour::Cuts:
    call.connection.close(1, "cut");
    co_return;
  }
}

std::string closed_text(std::uint64_t code, std::string reason) {
  return agent_closed_connection_text(
      transport::CloseReason{transport::CloseReason::Kind::ByPeer, code, std::move(reason)});
}

TEST_F(RemoteShellTest, RefusalsAndFailuresReadAsTheTerminalSessionsNeedThem) {
  struct Case {
    const char* name;
    Misbehaviour how;
    // The start's whole error text.
    std::string start;
    // The attach's outcome: Refusal (1) or Failure (2), and its text.
    std::size_t attach_kind;
    std::string attach;
    // The reason the connection of the attach ends with, when the client closes it.
    std::string attach_close;
  };
  const std::vector<Case> cases = {
      {"refused", Misbehaviour::Refuses, "agent refused the shell: no such shell", 1,
       "no such shell", std::string(proto::CLOSE_DONE.reason)},
      {"answer of the other kind", Misbehaviour::AnswersTheOtherKind,
       "unexpected response: " +
           proto::debug_text(AgentReply{AgentReply::ShellAttached{"/bin/sh", 0, 0}}.value),
       2,
       "unexpected response: " +
           proto::debug_text(AgentReply{AgentReply::ShellStarted{"/bin/sh", SESSION, 30}}.value),
       ""},
      {"shut out", Misbehaviour::ShutsOut, closed_text(403, "unauthorized"), 1,
       closed_text(403, "unauthorized"), ""},
      {"cut", Misbehaviour::Cuts, closed_text(1, "cut"), 2, closed_text(1, "cut"), ""},
  };
  auto how = std::make_shared<Misbehaviour>();
  auto& agent = start_agent(
      [how](AgentCall call) -> asio::awaitable<void> { return misbehave(std::move(call), *how); });
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    *how = each.how;
    auto started = run(io_, start_shell_session(target(), options()));
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().chain_text(), each.start);

    auto attached = run(io_, attach_shell_session(target(), SESSION, 0, 80, 24));
    ASSERT_TRUE(attached);
    ASSERT_EQ(attached->value.index(), each.attach_kind);
    if (const auto* refusal = std::get_if<AttachOutcome::Refusal>(&attached->value)) {
      EXPECT_EQ(refusal->text, each.attach);
    } else {
      EXPECT_EQ(std::get<AttachOutcome::Failure>(attached->value).error.chain_text(), each.attach);
    }
    if (!each.attach_close.empty()) {
      auto closed = run(io_, agent.last_connection_closed());
      ASSERT_TRUE(closed && *closed);
      EXPECT_EQ((*closed)->reason, each.attach_close);
    }
  }
}

} // namespace
} // namespace quorvel::mesh

// Terminal streams on a real agent, asked by the mesh's shell client; the program behind each
// session is a stand-in whose output and end the test makes.

#include "../agent_fixture.h"

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/dispatch/command_services.h"
#include "quorvel/agent/dispatch/terminal_streams.h"

#include "quorvel/mesh/agent_client/shell/remote_shell.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using proto::AuditEvent;
using proto::ShellOutput;
using transport::testing::run;

class StandInTerminal final : public SessionTerminal {
public:
  void kill() override { ++kills; }
  void close_input() override { input_open = false; }
  void resize(std::uint16_t cols, std::uint16_t rows) override { sizes.push_back({cols, rows}); }
  asio::awaitable<base::Result<void>> write_input(base::Bytes keys) override {
    typed.append(keys.begin(), keys.end());
    co_return base::Result<void>{};
  }

  int kills = 0;
  bool input_open = true;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  std::string typed;
};

class TerminalStreamsTest : public testing::AgentFixture {
protected:
  void start() {
    AgentServices services;
    services.open_shell_session =
        [this](
            const Agent& agent, crypto::EndpointId peer, proto::AgentCommand::Shell request,
            std::optional<std::string>) -> asio::awaitable<base::Result<std::shared_ptr<Session>>> {
      SessionId id{};
      id[0] = static_cast<std::uint8_t>(sessions_.size() + 1);
      auto terminal = std::make_shared<StandInTerminal>();
      auto session = std::make_shared<Session>(id, peer, shell_program_label(request.argv),
                                               terminal, agent.clock->now());
      if (auto entered = agent.sessions->enter_session(session); !entered) {
        co_return std::move(entered.error());
      }
      terminals_.push_back(terminal);
      sessions_.push_back(session);
      co_return session;
    };
    start_agent({}, std::move(services));
    agent_.trust->set_trust_control({{device_key_.id(), proto::ALL_PERMISSIONS}});
  }

  mesh::StartedShell start_shell() {
    auto started =
        run(io_, mesh::start_shell_session(target(), mesh::ShellOptions{{}, {}, 80, 24, {}}));
    EXPECT_TRUE(started && *started);
    return std::move(**started);
  }

  base::Result<ShellOutput> next_output(mesh::AgentStream& stream) {
    auto got = run(io_, proto::receive_typed_message<ShellOutput>(stream.recv));
    if (!got) {
      return base::Error("reading the output hung");
    }
    return std::move(*got);
  }

  void type(mesh::AgentStream& stream, proto::ShellInput input) {
    ASSERT_TRUE(run(io_, proto::send_typed_message(stream.send, input)));
  }

  static asio::awaitable<void> read_until_exit(mesh::AgentStream& stream, std::string& output,
                                               std::optional<ShellOutput::Exit>& exit) {
    for (;;) {
      auto next = co_await proto::receive_typed_message<ShellOutput>(stream.recv);
      if (!next) {
        ADD_FAILURE() << next.error().chain_text() << " after " << output;
        co_return;
      }
      if (auto* data = std::get_if<ShellOutput::Data>(&next->value)) {
        output.append(data->bytes.begin(), data->bytes.end());
        continue;
      }
      exit = std::get<ShellOutput::Exit>(next->value);
      co_return;
    }
  }

  std::vector<std::shared_ptr<StandInTerminal>> terminals_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(TerminalStreamsTest, AShellStreamsItsOutputTakesInputAndEndsWithItsExit) {
  start();
  mesh::StartedShell shell = start_shell();
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(shell.session_id, sessions_[0]->id());
  EXPECT_EQ(shell.detach_grace, std::chrono::seconds(300));

  sessions_[0]->append_output(base::to_bytes("hello"));
  auto first = next_output(shell.stream);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first, (ShellOutput{ShellOutput::Data{base::to_bytes("hello")}}));

  type(shell.stream, proto::ShellInput{proto::ShellInput::Data{base::to_bytes("ls\n")}});
  type(shell.stream, proto::ShellInput{proto::ShellInput::Resize{120, 40}});
  ASSERT_TRUE(run_until([&] { return !terminals_[0]->sizes.empty(); }));
  EXPECT_EQ(terminals_[0]->typed, "ls\n");

  // The exit comes after every byte still kept.
  sessions_[0]->append_output(base::to_bytes("bye"));
  sessions_[0]->set_exit(SessionExit{3});
  EXPECT_EQ(*next_output(shell.stream), (ShellOutput{ShellOutput::Data{base::to_bytes("bye")}}));
  EXPECT_EQ(*next_output(shell.stream), (ShellOutput{ShellOutput::Exit{3}}));
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));

  const auto starts = audit_events<AuditEvent::ShellStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].session, session_id_text(sessions_[0]->id()));
  EXPECT_EQ(starts[0].program, "default shell");
  const auto ends = audit_events<AuditEvent::ShellEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "exited");
}

TEST_F(TerminalStreamsTest, ACutStreamDetachesAndTheOwnerResumesWhereItsScreenStopped) {
  start();
  mesh::StartedShell shell = start_shell();
  sessions_[0]->append_output(base::to_bytes("0123456789"));
  ASSERT_TRUE(next_output(shell.stream));
  shell.connection.close(1, "cut");
  ASSERT_TRUE(run_until([&] { return !sessions_[0]->is_attached(); }));
  sessions_[0]->append_output(base::to_bytes("more"));

  auto attached = run(io_, mesh::attach_shell_session(target(), shell.session_id, 4, 100, 30));
  ASSERT_TRUE(attached);
  auto* resumed = std::get_if<mesh::AttachOutcome::Attached>(&attached->value);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->resumed_from, 4u);
  EXPECT_EQ(resumed->lost_bytes, 0u);
  EXPECT_EQ(*next_output(resumed->stream),
            (ShellOutput{ShellOutput::Data{base::to_bytes("456789more")}}));
  EXPECT_EQ(terminals_[0]->sizes.back(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));

  // A newer stream takes the session over; the older one ends without a record.
  auto again = run(io_, mesh::attach_shell_session(target(), shell.session_id, 1000, 80, 24));
  ASSERT_TRUE(again);
  auto* newer = std::get_if<mesh::AttachOutcome::Attached>(&again->value);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->resumed_from, 14u);
  EXPECT_FALSE(next_output(resumed->stream));
  EXPECT_TRUE(audit_events<AuditEvent::ShellEnd>().empty());
  EXPECT_EQ(audit_events<AuditEvent::ShellAttach>().size(), 2u);

  // Close ends the session for good.
  run(io_, mesh::close_shell_stream(clock_, newer->connection, std::move(newer->stream)));
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));
  EXPECT_EQ(terminals_[0]->kills, 1);
  const auto ends = audit_events<AuditEvent::ShellEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, "closed");

  auto gone = run(io_, mesh::attach_shell_session(target(), shell.session_id, 0, 80, 24));
  ASSERT_TRUE(gone);
  auto* refusal = std::get_if<mesh::AttachOutcome::Refusal>(&gone->value);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "unknown or expired session");
}

TEST_F(TerminalStreamsTest, LosingTheShellPermissionStopsThePeersSessions) {
  start();
  mesh::StartedShell shell = start_shell();
  ASSERT_EQ(terminals_.size(), 1u);
  agent_.trust->set_trust_control({{device_key_.id(), proto::Permissions{0x04}}});
  ASSERT_TRUE(run_until([&] { return terminals_[0]->kills == 1; }));
  EXPECT_EQ(agent_.sessions->size(), 0u);
  const auto revoked = audit_events<AuditEvent::Revoked>();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].shells_stopped, 1u);
}

// The command services of this build behind the same streams: a real program on a
// pseudo-terminal, its output and its exit code.
TEST_F(TerminalStreamsTest, AProgramOnAPseudoTerminalReachesThePeerWithItsExitCode) {
  CommandContext pass;
  pass.blocking = &pool_;
  start_agent({device_key_.id()}, command_services(std::move(pass)));
  mesh::ShellOptions options{"/bin/sh", {}, 80, 24, {}};
  auto started = run(io_, mesh::start_shell_session(target(), options));
  ASSERT_TRUE(started && *started) << (started ? started->error().chain_text() : "hung");
  mesh::StartedShell shell = std::move(**started);
  type(shell.stream,
       proto::ShellInput{proto::ShellInput::Data{base::to_bytes("echo hi-$((40+2)); exit 3\n")}});
  // The program's end is noted a pause after its last output, on the agent's clock.
  std::string output;
  std::optional<ShellOutput::Exit> exit;
  transport::testing::spawn(io_.get_executor(), read_until_exit(shell.stream, output, exit));
  ASSERT_TRUE(run_until([&] { return exit.has_value(); }, std::chrono::milliseconds(100)))
      << output;
  const std::optional<std::uint32_t> code = exit->code;
  EXPECT_NE(output.find("hi-42"), std::string::npos) << output;
  EXPECT_EQ(code, 3u);
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));

  auto info = ask(proto::AgentCommand{proto::AgentCommand::Info{}});
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(std::get<proto::AgentInfo>(info->value).os, "linux");
}

} // namespace
} // namespace quorvel::agent

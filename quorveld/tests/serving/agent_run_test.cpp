// A real `quorveld run` asked by a device of its trusted_peers file with the mesh's agent
// clients, through the relay of its network: the one-answer requests on both agent protocol
// ids, update questions, file transfers in the agent's home folder, a shell that survives a cut
// connection within the detach grace but not after it, and a run with its output and exit code.

#include "../agent_file_client.h"
#include "../relayed_agent_fixture.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/commands/one_answer_requests.h"
#include "quorvel/agent/dispatch/terminal_streams.h"
#include "quorvel/agent/serving/serve.h"
#include "quorvel/agent/trust/trusted_peers.h"
#include "quorvel/agent/updates/update_status.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/files/file_requests.h"
#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::AgentCommand;
using proto::AgentReply;
using transport::testing::Program;

// The detach grace the agent is started with: long enough to re-attach at once.
constexpr std::uint64_t GRACE_SECONDS = 2;

std::string text_of_bytes(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> bytes_of_text(std::string_view text) {
  return {text.begin(), text.end()};
}

class AgentRunTest : public testing::RelayedAgentTest {
protected:
  void SetUp() override {
    RelayedAgentTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    fs::create_directory(home_);
    start_agent({"--detach-grace", std::to_string(GRACE_SECONDS)},
                {"NOTIFY_SOCKET=", "HOME=" + home_.string()},
                fmt::format("trusted peers: {} local, {} from the network  detached shells kept: "
                            "{}s  (state: {})",
                            1, 0, GRACE_SECONDS, state_.string()));
  }

  base::Result<AgentReply> ask(AgentCommand command) {
    return run(mesh::ask_agent_once(target(), std::move(command)));
  }

  // One request on a connection of the plain agent protocol, whose streams are not packed.
  // A connection to the agent on `protocol`, the device's post-quantum proof exchanged.
  asio::awaitable<base::Result<transport::Connection>> connect_proved(std::string_view protocol) {
    std::vector<std::string> protocols{std::string(protocol)};
    auto connection = co_await node_->endpoint.connect(agent_id_, std::move(protocols));
    if (!connection) {
      co_return connection.error();
    }
    auto proved =
        co_await mesh::exchange_pq_proof(*connection, device_key_, base::SystemClock::instance());
    if (!proved) {
      co_return proved.error();
    }
    co_return std::move(*connection);
  }

  asio::awaitable<base::Result<AgentReply>> ask_plain(AgentCommand command) {
    auto connection = co_await connect_proved(proto::AGENT_PROTOCOL);
    if (!connection) {
      co_return connection.error();
    }
    auto stream = co_await mesh::open_packed_stream(*connection);
    if (!stream) {
      co_return stream.error();
    }
    const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
    if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
      co_return sent.error();
    }
    auto reply = co_await proto::receive_typed_message<AgentReply>(stream->recv);
    connection->close(0, "done");
    co_return reply;
  }

  // One question on a connection of the update protocol.
  asio::awaitable<base::Result<proto::UpgradeReply>> ask_upgrade(proto::UpgradeRequest question) {
    auto connection = co_await connect_proved(proto::UPGRADE_PROTOCOL);
    if (!connection) {
      co_return connection.error();
    }
    auto stream = co_await connection->open_bi();
    if (!stream) {
      co_return stream.error();
    }
    auto halves = std::move(*stream).split();
    if (auto sent = co_await proto::send_typed_message(halves.first, question); !sent) {
      co_return sent.error();
    }
    (void)co_await halves.first.finish();
    auto reply = co_await proto::receive_typed_message<proto::UpgradeReply>(
        halves.second, proto::UPGRADE_FRAME_LIMIT);
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return reply;
  }

  // Types `line` into the shell and reads its output until it holds `marker`.
  asio::awaitable<base::Result<std::string>> say(mesh::AgentStream& stream, std::string line,
                                                 std::string marker) {
    const proto::ShellInput input{proto::ShellInput::Data{bytes_of_text(line)}};
    if (auto typed = co_await proto::send_typed_message(stream.send, input); !typed) {
      co_return typed.error();
    }
    co_return co_await shell_output_until(stream, std::move(marker));
  }

  static asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
  }

  const fs::path home_ = folder_.path() / "home";
};

TEST_F(AgentRunTest, AnswersOneAnswerRequestsOnBothProtocolIds) {
  auto info = ask(AgentCommand{AgentCommand::Info{}});
  ASSERT_TRUE(info) << info.error().chain_text();
  ASSERT_TRUE(std::holds_alternative<proto::AgentInfo>(info->value));
  EXPECT_EQ(std::get<proto::AgentInfo>(info->value).os, AGENT_OS);
  auto plain = transport::testing::run(io_, ask_plain(AgentCommand{AgentCommand::Info{}}));
  ASSERT_TRUE(plain && *plain) << (plain ? plain->error().chain_text() : "hung");
  EXPECT_EQ(std::get<proto::AgentInfo>((*plain)->value), std::get<proto::AgentInfo>(info->value));

  auto exec = ask(AgentCommand{AgentCommand::Exec{{"/bin/sh", "-c", "echo hello; exit 4"}}});
  ASSERT_TRUE(exec) << exec.error().chain_text();
  const auto* result = std::get_if<proto::ExecResult>(&exec->value);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->exit_code, std::optional<std::int32_t>(4));
  EXPECT_EQ(text_of_bytes(result->stdout), "hello\n");

  auto logs = ask(AgentCommand{AgentCommand::Logs{20}});
  ASSERT_TRUE(logs) << logs.error().chain_text();
  const auto* files = std::get_if<AgentReply::Logs>(&logs->value);
  ASSERT_NE(files, nullptr);
  bool agent_log = false;
  for (const proto::LogFile& file : files->files) {
    agent_log = agent_log || file.text.find("serving id=") != std::string::npos;
  }
  EXPECT_TRUE(agent_log);
}

TEST_F(AgentRunTest, AnswersUpdateQuestionsOfItsPeersWithItsBuildAndWhyItCannotUpdate) {
  // This copy lies in the build folder, where no installer put it.
  const proto::UpgradeReply expected{
      proto::UpgradeReply::State{std::string(AGENT_VERSION), 314,
                                 proto::UpdateStatus{proto::UpdateStatus::Cannot{
                                     "Quorvel was put there without an installer. Run the install "
                                     "script on it again to update it."}}}};
  for (const proto::UpgradeRequest& question :
       {proto::UpgradeRequest{proto::UpgradeRequest::Status{}},
        proto::UpgradeRequest{proto::UpgradeRequest::Update{}}}) {
    auto answer = run(ask_upgrade(question));
    ASSERT_TRUE(answer) << answer.error().chain_text();
    EXPECT_EQ(*answer, expected) << question.value.index();
  }
}

TEST_F(AgentRunTest, ServesFileRequestsInItsHomeFolder) {
  std::ofstream(home_ / "report.txt") << "quarterly figures";
  auto stat = run(mesh::stat_agent_path(target(), "report.txt", std::nullopt));
  ASSERT_TRUE(stat) << stat.error().chain_text();
  EXPECT_EQ(stat->size, 17u);

  proto::ChangeRequest folder{proto::ChangeRequest::NewFolder{"drafts"}};
  auto made = run(mesh::change_agent_files(target(), {folder}, std::nullopt));
  ASSERT_TRUE(made) << made.error().chain_text();
  auto listing = run(mesh::list_agent_directory(target(), home_.string(), std::nullopt));
  ASSERT_TRUE(listing) << listing.error().chain_text();
  std::vector<std::string> names;
  for (const proto::DirEntry& entry : listing->entries) {
    names.push_back(entry.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"drafts", "report.txt"}));

  auto uploaded = run([this]() -> asio::awaitable<base::Result<AgentReply>> {
    auto exchange = co_await mesh::open_agent_exchange(target(), "opening");
    if (!exchange) {
      co_return exchange.error();
    }
    auto done = co_await testing::upload_content(exchange->stream, "drafts/plan.txt", "step one");
    exchange->connection.close(0, "done");
    co_return done;
  }());
  ASSERT_TRUE(uploaded) << uploaded.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<AgentReply::UploadDone>(uploaded->value));
  EXPECT_EQ(testing::read_text(home_ / "drafts" / "plan.txt"), "step one");

  auto read = run(mesh::read_agent_file(target(), "drafts/plan.txt", std::nullopt, 1024));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().chain_text());
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "step one");

  // Its own state folder is out of reach.
  auto key = run(mesh::stat_agent_path(target(), state_.string(), std::nullopt));
  EXPECT_FALSE(key);
}

TEST_F(AgentRunTest, AShellOutlivesACutConnectionOnlyWithinTheGrace) {
  auto started = run(mesh::start_shell_session(target(), mesh::ShellOptions{{}, {}, 80, 24, {}}));
  ASSERT_TRUE(started) << started.error().chain_text();
  EXPECT_EQ(started->detach_grace, std::chrono::seconds(GRACE_SECONDS));
  auto first = run(say(started->stream, "echo one-$((40+2))\n", "one-42"));
  ASSERT_TRUE(first) << first.error().chain_text();
  started->connection.close(1, "cut");

  auto back = transport::testing::run(
      io_, mesh::attach_shell_session(target(), started->session_id, first->size(), 80, 24));
  ASSERT_TRUE(back);
  auto* attached = std::get_if<mesh::AttachOutcome::Attached>(&back->value);
  ASSERT_NE(attached, nullptr);
  EXPECT_LE(attached->resumed_from, first->size());
  auto second = run(say(attached->stream, "echo two-$((40+3))\n", "two-43"));
  ASSERT_TRUE(second) << second.error().chain_text();
  attached->connection.close(1, "cut");

  // Past the grace the agent has ended the shell. The loop runs meanwhile, so that the cut
  // reaches the agent at once.
  transport::testing::run(io_, pause(std::chrono::seconds(GRACE_SECONDS + 2)));
  auto late = transport::testing::run(
      io_, mesh::attach_shell_session(target(), started->session_id, 0, 80, 24));
  ASSERT_TRUE(late);
  const auto* refusal = std::get_if<mesh::AttachOutcome::Refusal>(&late->value);
  ASSERT_NE(refusal, nullptr) << late->value.index();
  EXPECT_EQ(refusal->text, "unknown or expired session");
}

TEST_F(AgentRunTest, ARunStreamsBothOutputsAndItsExitCode) {
  auto ran = run([this]() -> asio::awaitable<base::Result<std::string>> {
    auto exchange = co_await mesh::open_agent_exchange(target(), "opening");
    if (!exchange) {
      co_return exchange.error();
    }
    mesh::AgentStream& stream = exchange->stream;
    const proto::AgentRequest request{
        proto::AGENT_PROTOCOL_VERSION,
        AgentCommand{AgentCommand::Run{"echo out; echo err >&2; exit 3", std::nullopt}}};
    if (auto sent = co_await proto::send_typed_message(stream.send, request); !sent) {
      co_return sent.error();
    }
    if (auto ended = co_await stream.send.finish(); !ended) {
      co_return ended.error();
    }
    auto answer = co_await proto::receive_typed_message<AgentReply>(stream.recv);
    if (!answer) {
      co_return answer.error();
    }
    std::string seen;
    for (;;) {
      auto event = co_await proto::receive_typed_message<proto::RunEvent>(stream.recv);
      if (!event) {
        break;
      }
      if (const auto* out = std::get_if<proto::RunEvent::Stdout>(&event->value)) {
        seen += "stdout:" + text_of_bytes(out->bytes);
      } else if (const auto* err = std::get_if<proto::RunEvent::Stderr>(&event->value)) {
        seen += "stderr:" + text_of_bytes(err->bytes);
      } else if (const auto* exit = std::get_if<proto::RunEvent::Exit>(&event->value)) {
        seen += fmt::format("exit:{}", exit->code.value_or(-1));
      }
    }
    exchange->connection.close(0, "done");
    co_return seen;
  }());
  ASSERT_TRUE(ran) << ran.error().chain_text();
  // The two outputs come on their own pipes, so only each one's order is fixed.
  EXPECT_NE(ran->find("stdout:out\n"), std::string::npos) << *ran;
  EXPECT_NE(ran->find("stderr:err\n"), std::string::npos) << *ran;
  EXPECT_TRUE(ran->ends_with("exit:3")) << *ran;
}

} // namespace
} // namespace quorvel::agent

// A grant withdrawn while a peer works: the agent's command and file services, wired to its
// Trust as the serving pass wires them, end the peer's running shell, run and download at once,
// each with its own revocation, while the peer's other right keeps its connection.

#include "agent_fixture.h"

#include "quorvel/agent/commands/exec_request.h"

#include "quorvel/mesh/shell_client/remote_shell.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::AgentReply;
using proto::AuditEvent;
using proto::Permission;

constexpr std::uint8_t bit(Permission permission) {
  return proto::Permissions::bit_of(permission);
}

class WithdrawnGrantsTest : public testing::AgentFixture {
protected:
  WithdrawnGrantsTest() {
    std::ofstream(folder_.path() / "big.bin") << std::string(64 << 20, 'b');
    start_agent_with_files(folder_.path(), folder_.path() / "state");
  }

  void grant(std::uint8_t bits) {
    (void)agent_.trust->set_trust_control({{device_key_.id(), proto::Permissions{bits}}});
  }

  // A stream with `command` sent and its first answer read, which must not be an error.
  mesh::AgentExchange started(proto::AgentCommand command) {
    auto exchange = transport::testing::run(io_, mesh::open_agent_exchange(target(), "opening"));
    EXPECT_TRUE(exchange && *exchange);
    mesh::AgentExchange opened = std::move(**exchange);
    const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
    auto first = transport::testing::run(io_, [&]() -> asio::awaitable<base::Result<AgentReply>> {
      if (auto sent = co_await proto::send_typed_message(opened.stream.send, request); !sent) {
        co_return sent.error();
      }
      co_return co_await proto::receive_typed_message<AgentReply>(opened.stream.recv);
    }());
    EXPECT_TRUE(first && *first);
    if (first && *first) {
      EXPECT_FALSE(std::holds_alternative<AgentReply::Error>((*first)->value));
    }
    return opened;
  }

  // The run's last event once its stream ends.
  std::optional<proto::RunEvent> last_run_event(mesh::AgentStream& stream) {
    auto last =
        transport::testing::run(io_, [&]() -> asio::awaitable<std::optional<proto::RunEvent>> {
          std::optional<proto::RunEvent> seen;
          for (;;) {
            auto event = co_await proto::receive_typed_message<proto::RunEvent>(stream.recv);
            if (!event) {
              co_return seen;
            }
            seen = *event;
          }
        }());
    return last ? *last : std::nullopt;
  }

  // Whether the stream was reset rather than ended.
  bool reset(mesh::AgentStream& stream) {
    auto ended = transport::testing::run(io_, [&]() -> asio::awaitable<bool> {
      base::Bytes sink(1 << 20);
      for (;;) {
        auto [code, got] = co_await asio::async_read(stream.recv, asio::buffer(sink),
                                                     asio::as_tuple(asio::use_awaitable));
        if (code) {
          co_return code != asio::error::eof;
        }
      }
    }());
    return ended && *ended;
  }

  base::testing::TempFolder folder_;
};

TEST_F(WithdrawnGrantsTest, AShellARunAndADownloadEndWhenTheirPermissionsGo) {
  grant(bit(Permission::Shell) | bit(Permission::Exec) | bit(Permission::Read) |
        bit(Permission::Screen));
  auto shell = transport::testing::run(
      io_, mesh::start_shell_session(target(), mesh::ShellOptions{"/bin/sh", {}, 80, 24, {}}));
  ASSERT_TRUE(shell && *shell) << (shell ? shell->error().chain_text() : "hung");
  mesh::AgentExchange run = started({proto::AgentCommand::Run{"sleep 600", std::nullopt}});
  mesh::AgentExchange download = started({proto::DownloadRequest{"big.bin", 0}});

  // The screen right alone is left: every connection stays, every piece of work ends.
  grant(bit(Permission::Screen));
  EXPECT_EQ(last_run_event(run.stream),
            (proto::RunEvent{proto::RunEvent::Error{lost_permission_text(Permission::Exec)}}));
  EXPECT_TRUE(reset(download.stream));
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::Download>().empty(); }));

  const auto revoked = audit_events<AuditEvent::Revoked>();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].shells_stopped, 1u);
  EXPECT_EQ(audit_events<AuditEvent::Download>().at(0).outcome,
            (proto::Outcome{
                proto::Outcome::Refused{fmt::format(fmt::runtime(LOST_PERMISSION), "read")}}));
  EXPECT_FALSE(run.connection.close_reason());
  EXPECT_FALSE(download.connection.close_reason());
}

} // namespace
} // namespace quorvel::agent

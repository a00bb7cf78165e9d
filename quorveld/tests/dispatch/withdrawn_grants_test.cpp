// A grant withdrawn while a peer works: the agent's command and file services, wired to its
// Trust as the serving pass wires them, end the peer's running shell, run and download at once,
// each with its own revocation, while the peer's other right keeps its connection.

#include "../agent_fixture.h"

#include "quorvel/agent/commands/exec_request.h"

#include "quorvel/mesh/agent_client/shell/remote_shell.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/temp_folder.h"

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

  base::testing::TempFolder folder_;
};

TEST_F(WithdrawnGrantsTest, AShellARunAndADownloadEndWhenTheirPermissionsGo) {
  grant(bit(Permission::Shell) | bit(Permission::Exec) | bit(Permission::Read) |
        bit(Permission::Screen));
  auto shell = transport::testing::run(
      io_, mesh::start_shell_session(target(), mesh::ShellOptions{"/bin/sh", {}, 80, 24, {}}));
  ASSERT_TRUE(shell && *shell) << (shell ? shell->error().chain_text() : "hung");
  std::optional<mesh::AgentExchange> run =
      started_exchange({proto::AgentCommand::Run{"sleep 600", std::nullopt}});
  std::optional<mesh::AgentExchange> download =
      started_exchange({proto::DownloadRequest{"big.bin", 0}});
  ASSERT_TRUE(run && download);

  // The screen right alone is left: every connection stays, every piece of work ends.
  grant(bit(Permission::Screen));
  EXPECT_EQ(last_run_event(run->stream),
            (proto::RunEvent{proto::RunEvent::Error{lost_permission_text(Permission::Exec)}}));
  EXPECT_TRUE(stream_was_reset(download->stream));
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::Download>().empty(); }));

  const auto revoked = audit_events<AuditEvent::Revoked>();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].shells_stopped, 1u);
  EXPECT_EQ(audit_events<AuditEvent::Download>().at(0).outcome,
            (proto::Outcome{proto::Outcome::Failed{lost_permission_text(Permission::Read)}}));
  EXPECT_FALSE(run->connection.close_reason());
  EXPECT_FALSE(download->connection.close_reason());
}

TEST_F(WithdrawnGrantsTest, AGrantThatRanOutStopsThePeersTerminalsAtTheNextChange) {
  grant(bit(Permission::Shell));
  (void)agent_.trust->set_trust_control_expiries(
      {{device_key_.id(), clock_.unix_time_ms() + 60'000}});
  auto shell = transport::testing::run(
      io_, mesh::start_shell_session(target(), mesh::ShellOptions{"/bin/sh", {}, 80, 24, {}}));
  ASSERT_TRUE(shell && *shell) << (shell ? shell->error().chain_text() : "hung");
  ASSERT_EQ(agent_.sessions->size(), 1u);

  clock_.advance(std::chrono::minutes(2));
  // Any change of the Trust: the peer's grant has run out by then.
  (void)agent_.trust->set_trust_control_ports({{agent_key_.id(), {{22, 22}}}});
  ASSERT_TRUE(run_until([&] { return agent_.sessions->size() == 0; }));
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::Revoked>().empty(); }));
  EXPECT_EQ(audit_events<AuditEvent::Revoked>(), (std::vector<AuditEvent::Revoked>{{1}}));
}

} // namespace
} // namespace quorvel::agent

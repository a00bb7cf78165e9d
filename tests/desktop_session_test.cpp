// The app's network session against a running `quorvel_control run`: a saved membership
// resumes, shows the network, reconnects after the control plane went away, and ends when an
// admin removes the device.

#include "control_plane_fixture.h"

#include "quorvel/desktop/session/join_tasks.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/mesh/halves/connection_halves.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace quorvel::control::e2e {
namespace {

class DesktopSessionTest : public MembersTest {
protected:
  void TearDown() override {
    if (session_) {
      session_->abort_session_task();
      (void)eventually([] { return false; }, 20);
      session_.reset();
    }
    MembersTest::TearDown();
  }

  // The app's session on `member`'s node and state folder, as the app builds it at start.
  desktop::NetworkSession& start_session(Member& member) {
    desktop::SessionContext context{
        .state_folder = member.state,
        .node_handle = std::make_shared<desktop::NodeSlot>(member.node),
        .state = nullptr,
        .repaint = [this] { ++repaints_; },
        .key = member.key,
        .keeper_files = &Member::keeper_files(),
        .new_network_flag = nullptr,
        // The shortest delays, so that reconnects follow at once.
        .jitter = [] { return 0.0; },
    };
    session_ = std::make_unique<desktop::NetworkSession>(io_.get_executor(), std::move(context));
    return *session_;
  }

  // Runs the io_context in short steps until `holds` does, for at most `steps` × 10 ms.
  bool eventually(const std::function<bool()>& holds, int steps = 2000) {
    for (int attempt = 0; attempt < steps; ++attempt) {
      if (holds()) {
        return true;
      }
      run(pause_a_little());
    }
    return holds();
  }

  static asio::awaitable<void> pause_a_little() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  desktop::SessionPhase phase() const { return session_->snapshot().phase; }

  std::unique_ptr<desktop::NetworkSession> session_;
  std::atomic<int> repaints_{0};
};

TEST_F(DesktopSessionTest, ASavedMembershipConnectsReconnectsAndEndsWhenTheDeviceIsRemoved) {
  TestDevice* admin = network_with_admin_laptop("app-session");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "app-session"});
  ASSERT_TRUE(ticket);
  Member* desk = joined(*ticket, "desk");
  ASSERT_NE(desk, nullptr);

  desktop::NetworkSession& session = start_session(*desk);
  EXPECT_EQ(session.snapshot().phase, desktop::SessionPhase{desktop::SessionPhase::Connecting{}});
  EXPECT_TRUE(session.has_session_task());

  ASSERT_TRUE(eventually([this] { return phase().is_connected(); }));
  desktop::SessionState state = session.snapshot();
  EXPECT_EQ(state.device_name, std::optional<std::string>(desk->device.name));
  EXPECT_EQ(state.control_id, std::optional<crypto::EndpointId>(desk->control.id));
  EXPECT_TRUE(std::ranges::any_of(
      state.devices, [](const proto::Device& device) { return device.name == "laptop"; }));
  EXPECT_GE(state.devices_version, 1u);
  EXPECT_GT(repaints_.load(), 0);
  // The watch's own connection is among the node's halves, its far end the control plane.
  EXPECT_GE(mesh::get_shared_connection_map(desk->node)->watched_count(), 1u);

  // The control plane goes away: the session says so with the watch's failure.
  plane_->server->signal(SIGTERM);
  ASSERT_EQ(plane_->server->wait_at_most(STOP_LIMIT), std::optional<int>(0));
  ASSERT_TRUE(eventually([this] {
    return std::holds_alternative<desktop::SessionPhase::Reconnecting>(phase().value);
  }));
  EXPECT_FALSE(std::get<desktop::SessionPhase::Reconnecting>(phase().value).error.empty());

  // Back: connected again by itself.
  ASSERT_TRUE(start_server());
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); }));

  // Removed by the admin, without signed rules that still list it: the membership ends.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{desk->device.name}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::MembershipEnded{}});
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
  EXPECT_TRUE(session.snapshot().devices.empty());
}

TEST_F(DesktopSessionTest, ATicketJoinsConnectsAndAnEmailTicketIsRefusedBeforeAnythingIsSent) {
  TestDevice* admin = network_with_admin_laptop("app-join");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket_text = command({"key", "create", "app-join"});
  ASSERT_TRUE(ticket_text);
  auto ticket = mesh::decode_join_ticket(*ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  Member* desk = new_member(*ticket);
  ASSERT_NE(desk, nullptr);

  desktop::NetworkSession& session = start_session(*desk);
  EXPECT_EQ(session.snapshot().phase, desktop::SessionPhase{desktop::SessionPhase::NotInNetwork{}});
  EXPECT_FALSE(session.has_session_task());

  // The e-mail sign-in's ticket has a flow of its own.
  proto::JoinTicket email = *ticket;
  email.key = " qvm-email\n";
  session.context().state->publish_phase(desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  session.replace_session_task(desktop::join_with_ticket(session.context(), email));
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::JoinFailed{
                         std::string(desktop::EMAIL_TICKET_TEXT)}});
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));

  proto::JoinTicket padded = *ticket;
  padded.key = "  " + ticket->key + "\n";
  session.context().state->publish_phase(desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  session.replace_session_task(desktop::join_with_ticket(session.context(), padded));
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); }))
      << "the phase is " << phase().value.index();
  EXPECT_TRUE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
  const desktop::SessionState state = session.snapshot();
  EXPECT_TRUE(state.network_name);
  EXPECT_EQ(state.control_id, std::optional<crypto::EndpointId>(ticket->control));
  EXPECT_TRUE(std::ranges::any_of(
      state.devices, [](const proto::Device& device) { return device.name == "laptop"; }));
}

} // namespace
} // namespace quorvel::control::e2e

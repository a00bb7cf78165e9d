// Turning this computer's private network on from the app against a real `quorvel_network` on a
// pipe folder of the test's, in a network of a running `quorvel_control run`: a service in no
// network gets a fresh ticket made in the app's membership and joins; turned off and on again it
// is only asked to turn on. A service set up by a stand-in for the update helper that starts
// late is waited for; a declined elevation changes nothing, and a granted one is waited for too.

#include "control_plane_fixture.h"
#include "network_pipe_client.h"

#include "quorvel/desktop/app/app_services.h"
#include "quorvel/desktop/network_service/network_set_up.h"
#include "quorvel/desktop/session/account_identifier.h"

#include "quorvel/mesh/testing/helper_server_double.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/sys/thread_name.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

const std::string SET_UP_SERVICE_PROGRAM = built("quorvel-network/quorvel_network");
const fs::path STAND_IN_NET_PROGRAM = "/opt/quorvel/bin/quorvel_net";

// What the stand-in for pkexec was asked (program, account, thread), and what it does.
struct StandInLauncher {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::function<base::Result<int>()> answer = [] {
    return base::Result<int>(0);
  };
};

class NetworkServiceSetUpTest : public MembersTest {
protected:
  std::unique_ptr<Program> start_service() {
    fs::create_directories(computer_.path() / "state");
    return std::make_unique<Program>(
        std::vector<std::string>{SET_UP_SERVICE_PROGRAM, "--state-dir",
                                 (computer_.path() / "state").string(), "--pipe",
                                 ip::network_pipe_path(folders_).string(), "--net-pipe",
                                 (computer_.path() / "net" / "quorvel-net").string()},
        std::vector<std::string>{"QUORVEL_DEVICE_NAME=den"});
  }

  desktop::NetworkSetUpPlace place() {
    desktop::NetworkSetUpPlace place;
    place.service.folders = folders_;
    place.unit_files = {computer_.path() / "units" / "quorvel-network.service"};
    place.account = desktop::current_account_id();
    place.elevate = [launcher = launcher_](const fs::path& program, const std::string& account) {
      std::function<base::Result<int>()> answer;
      {
        std::lock_guard lock(launcher->mu);
        launcher->calls.push_back({program.string(), account, sys::current_thread_name()});
        answer = launcher->answer;
      }
      return answer();
    };
    return place;
  }

  // The app's session on `laptop`, making tickets in its membership; `invites` counts them.
  desktop::TurnOnSession session_of(Member& laptop) {
    const mesh::CreateInvite create = desktop::session_invite_maker(
        std::make_shared<desktop::NodeSlot>(laptop.node), laptop.key, laptop.state,
        Member::keeper_files(), base::SystemClock::instance());
    return desktop::TurnOnSession{
        laptop.control.id, laptop.device.user, laptop.device.role,
        [create, invites = invites_](mesh::InviteRequest request, std::chrono::milliseconds limit) {
          ++*invites;
          return create(std::move(request), limit);
        }};
  }

  base::Result<void> set_up(desktop::NetworkSetUpMode mode,
                            std::optional<desktop::TurnOnSession> session) {
    return run(desktop::set_up_private_network(std::move(mode), std::move(session), place()));
  }

  ip::ServiceStatus service_status() {
    PipeClient pipe(ip::network_pipe_path(folders_));
    EXPECT_TRUE(pipe.connected());
    return status_in(pipe.ask(PipeRequest{PipeRequest::Status{}}));
  }

  static void stop(Program& service) {
    service.signal(SIGINT);
    EXPECT_EQ(service.wait_at_most(PROGRAM_LIMIT), std::optional<int>(0)) << service.err().text();
  }

  base::testing::TempFolder computer_;
  const sys::PipeFolders folders_{computer_.path() / "user", computer_.path(),
                                  computer_.path() / "protected"};
  std::shared_ptr<StandInLauncher> launcher_ = std::make_shared<StandInLauncher>();
  std::shared_ptr<int> invites_ = std::make_shared<int>(0);
};

TEST_F(NetworkServiceSetUpTest, AFreshTicketJoinsAndTurningOnAgainAsksOnlyForOn) {
  Member* laptop = joined_network_with_admin_laptop("svc-set-up");
  ASSERT_NE(laptop, nullptr);
  std::unique_ptr<Program> service = start_service();
  ASSERT_TRUE(PipeClient(ip::network_pipe_path(folders_)).connected()) << service->err().text();

  base::Result<void> joined = set_up(desktop::SkipSetUp{}, session_of(*laptop));
  ASSERT_TRUE(joined) << joined.error().chain_text() << service->err().text();
  EXPECT_EQ(*invites_, 1);
  const ip::ServiceStatus after_join = service_status();
  EXPECT_TRUE(after_join.on);
  ASSERT_TRUE(after_join.member);
  EXPECT_EQ(after_join.member->network, network_id("svc-set-up"));
  EXPECT_EQ(after_join.control, std::optional<std::string>(laptop->control.id.to_string()));

  // Off without a session, then on again: the service of this network is only asked for On.
  base::Result<void> off = set_up(desktop::SkipSetUp{}, std::nullopt);
  ASSERT_TRUE(off) << off.error().chain_text();
  EXPECT_FALSE(service_status().on);
  base::Result<void> on = set_up(desktop::SkipSetUp{}, session_of(*laptop));
  ASSERT_TRUE(on) << on.error().chain_text();
  EXPECT_EQ(*invites_, 1);
  const ip::ServiceStatus after_on = service_status();
  EXPECT_TRUE(after_on.on);
  EXPECT_EQ(after_on.member, after_join.member);
  stop(*service);

  // Nobody answers on the pipe any more.
  base::Result<void> gone = set_up(desktop::SkipSetUp{}, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain_text(), "The network service does not run.");
}

TEST_F(NetworkServiceSetUpTest, AServiceThatTheHelperSetUpAndThatStartsLateIsWaitedForAndJoins) {
  Member* laptop = joined_network_with_admin_laptop("svc-late");
  ASSERT_NE(laptop, nullptr);
  auto helper = mesh::testing::HelperServerDouble::start(
      io_.get_executor(), sys::pipe_path(ip::HELPER_PIPE, folders_),
      {{mesh::testing::HelperStep::Kind::Answer,
        {},
        proto::HelperAnswer{proto::HelperAnswer::Done{}},
        {}}});
  ASSERT_TRUE(helper) << helper.error().chain_text();
  // The service comes up two seconds after the helper said it is done.
  std::unique_ptr<Program> service;
  asio::steady_timer later(io_, 2s);
  later.async_wait([&](boost::system::error_code) { service = start_service(); });

  base::Result<void> joined = set_up(desktop::HelperOnly{}, session_of(*laptop));
  helper->stop();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(joined) << joined.error().chain_text() << service->err().text();
  ASSERT_EQ(helper->requests().size(), 1u);
  EXPECT_EQ(helper->requests()[0], proto::HelperRequest{proto::HelperRequest::SetUpNetwork{
                                       desktop::current_account_id()}});
  const ip::ServiceStatus status = service_status();
  ASSERT_TRUE(status.member);
  EXPECT_EQ(status.member->network, network_id("svc-late"));
  EXPECT_TRUE(launcher_->calls.empty());
  stop(*service);
}

TEST_F(NetworkServiceSetUpTest, ADeclinedElevationChangesNothingAndAGrantedOneIsWaitedFor) {
  Member* laptop = joined_network_with_admin_laptop("svc-elevate");
  ASSERT_NE(laptop, nullptr);
  // The helper cannot do it; only the elevation's outcome is shown.
  auto helper = mesh::testing::HelperServerDouble::start(
      io_.get_executor(), sys::pipe_path(ip::HELPER_PIPE, folders_),
      {mesh::testing::helper_refuses("the private network was not set up")});
  ASSERT_TRUE(helper) << helper.error().chain_text();

  launcher_->answer = [] {
    return base::Result<int>(126);
  };
  base::Result<void> declined =
      set_up(desktop::HelperOrElevate{STAND_IN_NET_PROGRAM}, session_of(*laptop));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().chain_text(),
            "The system did not get your permission, so nothing changed.");
  EXPECT_EQ(*invites_, 0);
  const std::vector<std::string> asked{STAND_IN_NET_PROGRAM.string(), desktop::current_account_id(),
                                       "elevate"};
  EXPECT_EQ(launcher_->calls, std::vector<std::vector<std::string>>{asked});
  EXPECT_FALSE(fs::exists(ip::network_pipe_path(folders_)));

  // Granted: the install starts the service, which the set-up waits for before it joins.
  std::unique_ptr<Program> service;
  {
    std::lock_guard lock(launcher_->mu);
    launcher_->answer = [&] {
      service = start_service();
      return base::Result<int>(0);
    };
  }
  base::Result<void> granted =
      set_up(desktop::HelperOrElevate{STAND_IN_NET_PROGRAM}, session_of(*laptop));
  helper->stop();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(granted) << granted.error().chain_text() << service->err().text();
  EXPECT_EQ(helper->requests().size(), 2u);
  EXPECT_EQ(launcher_->calls.size(), 2u);
  const ip::ServiceStatus status = service_status();
  ASSERT_TRUE(status.member);
  EXPECT_EQ(status.member->network, network_id("svc-elevate"));
  stop(*service);
}

} // namespace
} // namespace quorvel::control::e2e

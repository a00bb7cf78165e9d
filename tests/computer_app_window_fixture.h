#pragma once
// The app in its real window as an admin's device of the network of a computer and a machine
// (computer_machine_fixture.h): the app runs in a mount namespace whose /run/quorvel holds the
// computer's service pipe, so it asks that service as it asks the one of an installed computer,
// and nothing of this computer's own services.

#include "admin_window_fixture.h"
#include "computer_machine_fixture.h"

#include <fmt/format.h>

#include <string>

namespace quorvel::control::e2e {

// The shell that gives the app a /run of its own whose quorvel folder is the computer's pipe
// folder, then becomes the app.
inline constexpr const char* SERVICE_PIPE_HERE = R"sh(set -e
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mkdir -p /run/quorvel/network
mount --bind "$0" /run/quorvel/network
exec "$@"
)sh";

class ComputerAppWindowTest : public ComputerMachineTest {
protected:
  void SetUp() override {
    ComputerMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    for (const char* tool : {"xdotool", "xclip"}) {
      if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    if (!base::testing::command_output("unshare --mount --propagation private true")) {
      GTEST_SKIP() << "this machine refuses a private mount namespace";
    }
    if (!ada_.start_screen()) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
    ada_.name_pictures_after("network-pages");
  }
  void TearDown() override {
    ada_.stop();
    ComputerMachineTest::TearDown();
  }

  // The network `name` as `join_computer_and_machine` makes it, with the app's device, an
  // admin's, joined before the first rules are signed so that they name it; null, with a fatal
  // failure, when a step failed.
  Member* join_with_app_device(const std::string& name, Joined& network) {
    Member* desk = nullptr;
    join_computer_and_machine(name, network, [&](Joined& made) {
      const Reply key =
          ask(*made.admin,
              Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Admin,
                                             false, 600, "ada@example.com"}});
      const auto* ticket = std::get_if<Reply::JoinKey>(&key.value);
      ASSERT_TRUE(ticket && ticket->ticket) << describe(key);
      desk = joined(*ticket->ticket, "desk", /*save_key=*/true);
      ASSERT_NE(desk, nullptr);
    });
    if (desk == nullptr && !HasFatalFailure()) {
      ADD_FAILURE() << "the app's device did not join";
    }
    return HasFatalFailure() ? nullptr : desk;
  }

  // The app takes the device `desk` over in its window on `page`, beside the computer's
  // service.
  bool start_app(Member& desk, desktop::Page page) {
    run(mesh::close_mesh_endpoint(desk.node.endpoint, base::SystemClock::instance()));
    ada_.launch_through({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         SERVICE_PIPE_HERE, pipe_.parent_path().string()},
                        QUORVEL_APP_WINDOW);
    return ada_.start(desk.state, page);
  }

  AppWindow ada_;
};

} // namespace quorvel::control::e2e

// This computer's agent turned on and off from the This computer tab of the app's real window,
// as an admin's device of a network of the suite's control plane: the app runs as root, so the
// copy it starts for each change is itself, and that copy runs the real `quorveld` beside it.
// Everything runs in a mount namespace of its own with fresh /run, /var/lib and
// /etc/systemd/system, and a `systemctl` on PATH that keeps the service's state in /run: the
// service the agent installs "runs" while that stand-in says so.

#include "admin_window_fixture.h"

#include "quorvel/base/testing/text_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

// `systemctl` as the agent's service commands call it.
constexpr const char* SYSTEMCTL_STUB = R"sh(#!/bin/sh
marker=/run/quorvel-test-service-active
for word in "$@"; do
  case "$word" in
    enable) touch "$marker"; exit 0 ;;
    disable) rm -f "$marker"; exit 0 ;;
    is-active)
      if [ -e "$marker" ]; then echo active; exit 0; fi
      echo inactive; exit 3 ;;
  esac
done
exit 0
)sh";

// The shell that makes the mounts and then becomes the app; `unshare` makes every mount private
// first, so nothing of it reaches the machine.
constexpr const char* FRESH_MOUNTS = R"sh(set -e
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mount -t tmpfs -o mode=0755 quorvel-test-lib /var/lib
mkdir -p /etc/systemd/system
mount -t tmpfs -o mode=0755 quorvel-test-units /etc/systemd/system
export PATH="$QUORVEL_TEST_STUBS:$PATH"
exec "$@"
)sh";

class ThisComputerAgentTest : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the agent's service is changed as root";
    }
    if (!base::testing::command_output("unshare --mount --propagation private true")) {
      GTEST_SKIP() << "this machine refuses a private mount namespace";
    }
    // The app and the agent side by side, as an installed copy has them.
    fs::create_directories(bin_);
    fs::copy_file(QUORVEL_APP_WINDOW, bin_ / "quorvel-app-window");
    fs::copy_file(built("quorveld/quorveld"), bin_ / "quorveld");
    fs::create_directories(stubs_);
    base::testing::write_text(stubs_ / "systemctl", SYSTEMCTL_STUB);
    fs::permissions(stubs_ / "systemctl", fs::perms::owner_all);
    setenv("QUORVEL_TEST_STUBS", stubs_.c_str(), 1);
    app_launcher_ = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                     "/bin/sh",          "-c",      FRESH_MOUNTS,    "fresh-mounts"};
    app_program_ = (bin_ / "quorvel-app-window").string();
    picture_prefix_ = "updates-";
  }

  void TearDown() override {
    MachinesPeopleWindow::TearDown();
    unsetenv("QUORVEL_TEST_STUBS");
  }

  fs::path bin_ = folder_.path() / "bin";
  fs::path stubs_ = folder_.path() / "stubs";
};

TEST_F(ThisComputerAgentTest, TurnsTheAgentOnWithAPastedTicketOffersAnExitAndTurnsItOff) {
  ASSERT_TRUE(admin_app_on_new_network("this-computer", desktop::Page::Network));
  ASSERT_TRUE(shows("Off. The Quorvel service is not installed.")) << texts_text();
  save_picture("this-computer");

  const std::optional<std::string> ticket = command({"key", "create", "this-computer", "--agent"});
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(click_starting("Let my network reach this computer"));
  ASSERT_TRUE(shows("Let your network reach this computer?")) << texts_text();
  ASSERT_TRUE(click_starting("Use a machine ticket"));
  ASSERT_TRUE(click_text("qvj\u2026"));
  ASSERT_TRUE(type("sudo quorveld --system join " + *ticket));
  save_picture("agent-turn-on");
  ASSERT_TRUE(click("Turn on"));
  ASSERT_TRUE(shows("On. The agent is running.")) << texts_text() << app_->output();

  ASSERT_TRUE(click("Offer it"));
  EXPECT_TRUE(shows("Saved")) << texts_text() << app_->output();

  ASSERT_TRUE(click_starting("Let my network reach this computer"));
  ASSERT_TRUE(shows("Stop letting your network in?")) << texts_text();
  ASSERT_TRUE(click("Turn off"));
  EXPECT_TRUE(shows("Off. The Quorvel service is not installed."))
      << texts_text() << app_->output();
}

} // namespace
} // namespace quorvel::control::e2e

// This computer's agent turned on and off from the This computer tab of the app's real window,
// as an admin's device of a network of the suite's control plane: the app runs as root, so the
// copy it starts for each change is itself, and that copy runs the real `quorveld` beside it.
// Everything runs in a mount namespace of its own with fresh /run, /var/lib and
// /etc/systemd/system, and a `systemctl` on PATH that keeps the service's state in /run: the
// service the agent installs "runs" while that stand-in says so.

#include "admin_window_fixture.h"

#include "quorvel/base/testing/text_file.h"

#include <stdlib.h>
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

// pkexec for an app that does not run as root: it refuses the first time; then it answers "ok"
// on the reply pipe itself, as the person, which no copy that runs as root would, and ends well.
constexpr const char* PKEXEC_STUB = R"sh(#!/bin/sh
stubs="$(dirname "$0")"
if [ ! -e "$stubs/refused" ]; then touch "$stubs/refused"; exit 126; fi
# pkexec <app> --agent-change on --agent-reply <name> ...
printf ok | socat -u - UNIX-CONNECT:"/run/user/$(id -u)/quorvel/quorvel-reply-$5"
exit 0
)sh";

// The account of a person who is not root.
constexpr const char* PERSON = "65534";

// The shell that makes the mounts and then becomes the app; `unshare` makes every mount private
// first, so nothing of it reaches the machine. The person's runtime folder is made as the
// system makes it at their sign-in.
constexpr const char* FRESH_MOUNTS = R"sh(set -e
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mount -t tmpfs -o mode=0755 quorvel-test-lib /var/lib
mkdir -p /etc/systemd/system
mount -t tmpfs -o mode=0755 quorvel-test-units /etc/systemd/system
mkdir -p /run/user/65534 && chown 65534:65534 /run/user/65534 && chmod 0700 /run/user/65534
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
    base::testing::write_text(stubs_ / "pkexec", PKEXEC_STUB);
    for (const char* stub : {"systemctl", "pkexec"}) {
      fs::permissions(stubs_ / stub, fs::perms::all);
    }
    fs::permissions(stubs_, fs::perms::all);
    setenv("QUORVEL_TEST_STUBS", stubs_.c_str(), 1);
    ada_.launch_through(fresh_mounts(), (bin_ / "quorvel-app-window").string());
    ada_.name_pictures_after("updates");
  }

  void TearDown() override {
    MachinesPeopleWindow::TearDown();
    unsetenv("QUORVEL_TEST_STUBS");
  }

  // The words that start the app in a mount namespace of its own with fresh folders.
  static std::vector<std::string> fresh_mounts() {
    return {"/usr/bin/unshare", "--mount", "--propagation", "private",
            "/bin/sh",          "-c",      FRESH_MOUNTS,    "fresh-mounts"};
  }

  // The app started as the person `PERSON`, whose are its state and runtime folders.
  bool start_as_person(const Member& member) {
    std::vector<std::string> launcher = fresh_mounts();
    launcher.insert(launcher.end(), {"/usr/bin/setpriv", std::string("--reuid=") + PERSON,
                                     std::string("--regid=") + PERSON, "--clear-groups"});
    ada_.launch_through(std::move(launcher), (bin_ / "quorvel-app-window").string());
    const std::string owner = std::string(PERSON) + ":" + PERSON;
    ada_.give_runtime_to(owner);
    fs::permissions(folder_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (!base::testing::command_output(
            fmt::format("chown -R {} {}", owner, member.state.string()))) {
      return false;
    }
    return ada_.start(member.state, desktop::Page::Network);
  }

  fs::path bin_ = folder_.path() / "bin";
  fs::path stubs_ = folder_.path() / "stubs";
};

TEST_F(ThisComputerAgentTest, TurnsTheAgentOnWithAPastedTicketOffersAnExitAndTurnsItOff) {
  ASSERT_TRUE(admin_app_on_new_network("this-computer", desktop::Page::Network));
  ASSERT_TRUE(ada_.shows("Off. The Quorvel service is not installed.")) << ada_.texts_text();
  ada_.save_picture("this-computer");

  const std::optional<std::string> ticket = command({"key", "create", "this-computer", "--agent"});
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(ada_.click_starting("Let my network reach this computer"));
  ASSERT_TRUE(ada_.shows("Let your network reach this computer?")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_starting("Use a machine ticket"));
  ASSERT_TRUE(ada_.click_text("qvj\u2026"));
  ASSERT_TRUE(ada_.type("sudo quorveld --system join " + *ticket));
  ASSERT_TRUE(ada_.shows(ticket->substr(ticket->size() - 12))) << ada_.texts_text();
  ada_.save_picture("agent-turn-on");
  ASSERT_TRUE(ada_.click("Turn on"));
  ASSERT_TRUE(ada_.shows("On. The agent is running.")) << ada_.texts_text() << ada_.output();

  ASSERT_TRUE(ada_.click("Offer it"));
  EXPECT_TRUE(ada_.shows("Saved")) << ada_.texts_text() << ada_.output();

  ASSERT_TRUE(ada_.click_starting("Let my network reach this computer"));
  ASSERT_TRUE(ada_.shows("Stop letting your network in?")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Turn off"));
  EXPECT_TRUE(ada_.shows("Off. The Quorvel service is not installed."))
      << ada_.texts_text() << ada_.output();
}

TEST_F(ThisComputerAgentTest, APersonWhoIsNotRootIsAskedAndOnlyRootsReportCounts) {
  const std::optional<std::string> ticket =
      command({"network", "create", "not-root", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  laptop_ = joined(*ticket, "laptop", /*save_key=*/true);
  ASSERT_NE(laptop_, nullptr);
  run(mesh::close_mesh_endpoint(laptop_->node.endpoint, base::SystemClock::instance()));
  ASSERT_TRUE(start_as_person(*laptop_)) << ada_.output();
  ASSERT_TRUE(ada_.shows("Off. The Quorvel service is not installed.")) << ada_.texts_text();

  // pkexec says no: nothing changed, and the page says why.
  for (const char* expected :
       {"The system did not get your permission, so nothing changed.", "no report"}) {
    ASSERT_TRUE(ada_.click_starting("Let my network reach this computer"));
    ASSERT_TRUE(ada_.click_starting("Use a machine ticket"));
    ASSERT_TRUE(ada_.click_text("qvj\u2026"));
    ASSERT_TRUE(ada_.type("qvj-ticket"));
    ASSERT_TRUE(ada_.shows("qvj-ticket")) << ada_.texts_text();
    ASSERT_TRUE(ada_.click("Turn on"));
    // The second time the person's own "ok" on the pipe is dropped unread.
    EXPECT_TRUE(ada_.shows(expected)) << ada_.texts_text() << ada_.output();
    EXPECT_TRUE(ada_.shows("Off. The Quorvel service is not installed.")) << ada_.texts_text();
  }
}

} // namespace
} // namespace quorvel::control::e2e

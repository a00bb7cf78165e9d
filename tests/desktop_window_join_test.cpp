// The app's program in its real window on an Xvfb screen, against a running
// `quorvel_control run`: a person clicks into the ticket field, types a ticket of the network and
// presses Enter, nothing else, and the app joins. What the window shows then is saved as
// <build>/screenshots/machines-joined.png.

#include "control_plane_fixture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <stdlib.h>

#include <thread>

namespace quorvel::control::e2e {
namespace {

using desktop::testing::ProgramOnScreen;
using desktop::testing::XvfbScreen;

class DesktopWindowJoinTest : public MembersTest {};

TEST_F(DesktopWindowJoinTest, ATicketTypedIntoTheAppsWindowAndSubmittedWithEnterJoins) {
  if (!base::testing::command_output("command -v xdotool")) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  ASSERT_NE(network_with_admin_laptop("app-window"), nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "app-window"});
  ASSERT_TRUE(ticket);
  base::testing::TempFolder folder;
  // The runtime folder holds the app's pipe, whose path a socket's address must hold.
  char runtime[] = "/tmp/qvXXXXXX";
  ASSERT_NE(::mkdtemp(runtime), nullptr);
  const std::filesystem::path state = folder.path() / "app";
  std::unique_ptr<ProgramOnScreen> app = ProgramOnScreen::start(
      *screen, {built("quorvel-desktop/quorvel"), "--state-dir", state.string()},
      {{"XDG_RUNTIME_DIR", runtime},
       {"NO_COLOR", "1"},
       {"QUORVEL_DEVICE_NAME", "window-desk"},
       // No session bus: no tray and no notifications.
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string()}});
  ASSERT_TRUE(app);
  const std::optional<std::string> window = app->find_window();
  ASSERT_TRUE(window) << app->output();
  ASSERT_TRUE(app->wait_for("the app runs")) << app->output();
  // A person starts typing once the window stands.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(app->xdotool("search --class quorvel mousemove --window %1 640 365 mousedown 1 "
                           "sleep 0.1 mouseup 1"));
  ASSERT_TRUE(app->xdotool("type --delay 5 '" + *ticket + "'"));
  ASSERT_TRUE(app->xdotool("keydown Return sleep 0.1 keyup Return"));
  EXPECT_TRUE(app->wait_for("connected to the network", std::chrono::seconds(60))) << app->output();
  EXPECT_TRUE(std::filesystem::exists(state / "control.toml"));
  // What the person sees now, for a look: the window as the X server shows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::filesystem::path picture =
      desktop::testing::screenshots_folder() / "machines-joined.png";
  EXPECT_TRUE(base::testing::command_output("DISPLAY=" + screen->display() + " " +
                                            QUORVEL_WINDOW_PICTURE + " Quorvel " +
                                            picture.string()));
  std::filesystem::remove_all(runtime);
}

} // namespace
} // namespace quorvel::control::e2e

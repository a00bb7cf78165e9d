// The frame's ordered input as the real window records it from the X server's keys, typed with
// xdotool into the App's window on an Xvfb screen.

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvel::desktop {
namespace {

using testing::ProgramOnScreen;
using testing::XvfbScreen;

TEST(FrameInputWindow, KeysCharactersAndTheClipboardsShortcutsArriveInOrder) {
  if (!base::testing::command_output("command -v xdotool")) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  const std::unique_ptr<ProgramOnScreen> app =
      ProgramOnScreen::start(*screen, {QUORVEL_APP_WINDOW, "--frames", "0", "--print-input"});
  ASSERT_TRUE(app);
  const std::optional<std::string> window = app->find_window();
  ASSERT_TRUE(window) << app->output();
  ASSERT_TRUE(app->xdotool("windowfocus --sync " + *window));
  ASSERT_TRUE(app->wait_for("text size 100\n")) << app->output();

  // Ctrl+C, X and V are the clipboard's; with Shift they stay keys. A letter is a key press and
  // its character.
  ASSERT_TRUE(app->xdotool("key --delay 60 ctrl+c ctrl+x ctrl+v ctrl+shift+c a"));
  EXPECT_TRUE(app->wait_for("input: key C down ctrl shift\n")) << app->output();
  EXPECT_TRUE(app->wait_for("input: key A down\ninput: text a\n")) << app->output();
  const std::string output = app->output();
  const auto at = [&](const std::string& line) {
    return output.find("input: " + line + "\n");
  };
  ASSERT_NE(at("copy"), std::string::npos) << output;
  EXPECT_LT(at("copy"), at("cut")) << output;
  EXPECT_LT(at("cut"), output.find("input: paste")) << output;
  EXPECT_LT(output.find("input: paste"), at("key C down ctrl shift")) << output;
  EXPECT_EQ(output.find("input: key C down ctrl\n"), std::string::npos)
      << "Ctrl+C is no key press\n"
      << output;

  // Ctrl+= that no page took sizes the app's text.
  ASSERT_TRUE(app->xdotool("key ctrl+equal"));
  EXPECT_TRUE(app->wait_for("input: key Equals down ctrl\n")) << app->output();
  EXPECT_TRUE(app->wait_for("text size 110\n")) << app->output();
}

} // namespace
} // namespace quorvel::desktop

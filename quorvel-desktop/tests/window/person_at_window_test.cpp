// The App in its real window on an Xvfb screen, used as a person uses it: the pointer moved and
// clicked and keys typed with xdotool, nothing else. What the window shows is read from the
// program's output, which names each new sight once a frame showing it was drawn; each such
// frame is saved as <build>/screenshots/<page>-<state>.png.

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::ProgramOnScreen;
using testing::XvfbScreen;

class PersonAtTheWindow : public ::testing::Test {
protected:
  void SetUp() override {
    if (!base::testing::command_output("command -v xdotool")) {
      GTEST_SKIP() << "xdotool is not installed";
    }
    screen_ = XvfbScreen::start("1280x800x24");
    if (!screen_) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  // The App drawing only when asked, until it quits, with `arguments`; its window is there
  // once this returns.
  std::unique_ptr<ProgramOnScreen> start_app(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {QUORVEL_APP_WINDOW, "--frames", "0", "--screenshots",
                                        testing::screenshots_folder().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::unique_ptr<ProgramOnScreen> app = ProgramOnScreen::start(*screen_, command);
    if (!app) {
      ADD_FAILURE() << "the app did not start";
      return nullptr;
    }
    window_ = app->find_window();
    if (!window_) {
      ADD_FAILURE() << "no window came\n" << app->output();
      return nullptr;
    }
    // The keyboard goes to the window, as after a click into it.
    EXPECT_TRUE(app->xdotool("windowfocus --sync " + *window_));
    return app;
  }

  // A click at `x`, `y` of the window, the button held for a moment as a hand holds it; the
  // pointer stays there afterwards.
  static std::string click_at(int x, int y) {
    return "mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y) +
           " mousedown 1 sleep 0.1 mouseup 1";
  }

  // The first frames give the ticket field the keyboard with its text selected; a person
  // starts typing once the window stands.
  static void let_the_welcome_screen_settle() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::unique_ptr<XvfbScreen> screen_;
  std::optional<std::string> window_;
};

TEST_F(PersonAtTheWindow, AClickOnARailEntryShowsItsPageWithoutFurtherInput) {
  std::unique_ptr<ProgramOnScreen> app = start_app({"--connected"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("the window shows Machines\n")) << app->output();
  // "Settings" at the rail's foot, above Help, the status line and the version, then nothing
  // more: not a move of the pointer, not a key.
  ASSERT_TRUE(app->xdotool("search --class quorvel " + click_at(65, 649)));
  EXPECT_TRUE(app->wait_for("the window shows Settings\nsaved settings.png\n")) << app->output();
}

TEST_F(PersonAtTheWindow, KeepRunningHidesTheWindowAtOnce) {
  std::unique_ptr<ProgramOnScreen> app = start_app({"--show", "keep-running"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("the window shows welcome, dialog leave\n")) << app->output();
  // The dialog is measured in its first frame and shows in the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(app->xdotool("search --class quorvel " + click_at(477, 449)));
  ASSERT_TRUE(app->wait_for("the window hides, the app stays in the tray")) << app->output();
  // Gone from the screen with no further input (it comes back by itself after a while, as
  // there is no tray here).
  bool gone = false;
  for (int look = 0; look < 500 && !gone; ++look) {
    gone = !app->xdotool("search --onlyvisible --class quorvel").has_value();
    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(gone) << app->output();
}

TEST_F(PersonAtTheWindow, ATicketTypedIsSubmittedFromTheKeyboardAlone) {
  struct Case {
    const char* keys;
    const char* what;
  };
  // Each key held for a moment, as a hand holds it.
  const Case cases[] = {
      {"keydown Return sleep 0.1 keyup Return", "Enter in the field"},
      {"keydown KP_Enter sleep 0.1 keyup KP_Enter", "the keypad's Enter in the field"},
      {"keydown Tab sleep 0.1 keyup Tab sleep 0.2 keydown Return sleep 0.1 keyup Return",
       "Tab to the button, then Enter"},
      {"keydown Tab sleep 0.1 keyup Tab sleep 0.2 keydown space sleep 0.1 keyup space",
       "Tab to the button, then Space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProgramOnScreen> app = start_app({});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->wait_for("the window shows welcome\n")) << app->output();
    let_the_welcome_screen_settle();
    // Into the ticket field, then only keys.
    ASSERT_TRUE(app->xdotool("search --class quorvel " + click_at(640, 365)));
    ASSERT_TRUE(app->xdotool("type --delay 30 hello"));
    ASSERT_TRUE(app->xdotool(c.keys));
    EXPECT_TRUE(app->wait_for("the window shows welcome, join failed: This is not a join ticket. "
                              "Paste the whole ticket you were given. (the field holds \"hello\")\n"
                              "saved welcome-join-failed.png\n"))
        << app->output();
  }
}

TEST_F(PersonAtTheWindow, AControlPlaneThatDoesNotAnswerIsSaidPlainlyAndTheTicketStays) {
  std::unique_ptr<ProgramOnScreen> app = start_app({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("the window shows welcome\n")) << app->output();
  let_the_welcome_screen_settle();
  ASSERT_TRUE(app->xdotool("search --class quorvel " + click_at(640, 365)));
  // A control plane's id and a join key; nothing answers for that id.
  const std::string ticket = std::string(64, 'a') + " qvk-test";
  ASSERT_TRUE(app->xdotool("type --delay 10 '" + ticket + "'"));
  ASSERT_TRUE(app->xdotool("keydown Return sleep 0.1 keyup Return"));
  EXPECT_TRUE(
      app->wait_for("the window shows welcome, join failed: The network's control plane "
                    "does not answer. Check the connection and try again. (the field holds \"" +
                        ticket + "\")\nsaved welcome-join-failed.png\n",
                    std::chrono::seconds(60)))
      << app->output();
}

TEST_F(PersonAtTheWindow, AHiddenStartShowsNoWindowUntilItComesBack) {
  std::vector<std::string> command = {QUORVEL_APP_WINDOW, "--frames", "0", "--hidden"};
  std::unique_ptr<ProgramOnScreen> app = ProgramOnScreen::start(*screen_, command);
  ASSERT_TRUE(app);
  // Without a tray the window comes back by itself after a while; until then there is none.
  bool seen = false;
  while (!seen && app->output().find("the window comes back") == std::string::npos &&
         !app->wait_for_exit(std::chrono::milliseconds(0))) {
    const bool visible = app->xdotool("search --onlyvisible --class quorvel").has_value();
    // The line is written before the window maps, and the search takes a while: a window found
    // once the line is there is the one coming back.
    seen = visible && app->output().find("the window comes back") == std::string::npos;
  }
  EXPECT_FALSE(seen) << app->output();
  ASSERT_TRUE(app->wait_for("the window comes back")) << app->output();
  EXPECT_TRUE(app->find_window()) << app->output();
}

// The leave question over the welcome screen answered from the keyboard alone: Enter takes its
// first answer, Escape closes it, and Tab walks its buttons for Space to press one.
TEST_F(PersonAtTheWindow, TheLeaveQuestionIsAnsweredFromTheKeyboardAlone) {
  enum class Outcome { KeepsRunning, QuestionGone, Quits };
  struct Case {
    const char* keys;
    const char* what;
    Outcome outcome;
  };
  const Case cases[] = {
      {"keydown Return sleep 0.1 keyup Return", "Enter", Outcome::KeepsRunning},
      {"keydown Escape sleep 0.1 keyup Escape", "Escape", Outcome::QuestionGone},
      {"keydown Tab sleep 0.1 keyup Tab sleep 0.2 keydown space sleep 0.1 keyup space",
       "Tab to the first button, then Space", Outcome::KeepsRunning},
      {"keydown Tab sleep 0.1 keyup Tab sleep 0.2 keydown Tab sleep 0.1 keyup Tab sleep 0.2 "
       "keydown space sleep 0.1 keyup space",
       "Tab on to the second button, then Space", Outcome::Quits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ProgramOnScreen> app = start_app({"--show", "keep-running"});
    ASSERT_TRUE(app);
    const std::string asked = "the window shows welcome, dialog leave\n";
    ASSERT_TRUE(app->wait_for(asked)) << app->output();
    // The dialog is measured in its first frame and shows in the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(app->xdotool(c.keys));
    switch (c.outcome) {
    case Outcome::KeepsRunning:
      EXPECT_TRUE(app->wait_for("the window hides, the app stays in the tray")) << app->output();
      break;
    case Outcome::QuestionGone: {
      bool gone = false;
      for (int look = 0; look < 300 && !gone; ++look) {
        const std::string output = app->output();
        gone = output.find("the window shows welcome\n", output.find(asked)) != std::string::npos;
        if (!gone) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      EXPECT_TRUE(gone) << app->output();
      EXPECT_EQ(app->output().find("the window hides"), std::string::npos) << app->output();
      break;
    }
    case Outcome::Quits:
      EXPECT_TRUE(app->wait_for_exit()) << app->output();
      EXPECT_EQ(app->output().find("the window hides"), std::string::npos) << app->output();
      break;
    }
  }
}

// The App ended by a signal, as a test ends it, cannot clean up after itself: what it kept in
// its temporary folder goes with the folder its screen gave it, and nothing is left in /tmp.
TEST_F(PersonAtTheWindow, AnAppEndedByASignalLeavesNothingInTheSystemsTemporaryFolder) {
  std::unique_ptr<ProgramOnScreen> app = start_app({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for("the window shows welcome")) << app->output();
  const std::optional<std::string> pid = app->xdotool("getwindowpid " + *window_);
  ASSERT_TRUE(pid);
  const std::string number = pid->substr(0, pid->find('\n'));
  // Where the program keeps its folder: its temporary folder, as the program's environment says.
  std::ifstream environment_file("/proc/" + number + "/environ", std::ios::binary);
  std::string entry;
  std::filesystem::path temporary = "/tmp";
  while (std::getline(environment_file, entry, '\0')) {
    if (entry.starts_with("TMPDIR=")) {
      temporary = entry.substr(7);
    }
  }
  const std::filesystem::path own = temporary / ("quorvel-app-window-" + number);
  ASSERT_TRUE(std::filesystem::exists(own / "device.key")) << own;
  app.reset();
  EXPECT_FALSE(std::filesystem::exists(own)) << own;
  EXPECT_FALSE(std::filesystem::exists(temporary)) << temporary;
}

} // namespace
} // namespace quorvel::desktop

#include "quorvel/desktop/window/app_window.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

TEST(AppWindow, TheLaunchRecordIsTakenOnceAndASecondWindowFailsWithStartedTwice) {
  LaunchCell cell(AppStart{.launch = {.folders = {"/state", "/settings"}}});
  ASSERT_TRUE(cell.take());
  EXPECT_TRUE(cell.taken());
  const auto second = cell.take();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain_text(), "started twice");
}

// The App in its real window under Xvfb with Mesa's software OpenGL.
// Nothing without xvfb-run; a program that fails gives an empty text.
std::optional<std::string> run_window(const std::string& environment, const std::string& args) {
  if (!testing::xvfb_available()) {
    return std::nullopt;
  }
  const auto output = base::testing::command_output(
      environment + " " + testing::under_xvfb(QUORVEL_APP_WINDOW, args, "1280x800x24") + " 2>&1");
  return output ? std::string(output->begin(), output->end()) : std::string();
}

// `env` with what the app needs in its environment to draw on `screen`: the start of a shell
// command that runs the app there.
std::string env_for_screen(const testing::XvfbScreen& screen) {
  std::string environment = "env";
  for (const auto& [key, value] : screen.environment()) {
    environment += " " + key + "='" + value + "'";
  }
  return environment;
}

TEST(AppWindow, OpensWithTheCoreProfileAndDrawsFrames) {
  const auto output = run_window("", "--frames 3 --dialog --open abc");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  EXPECT_NE(
      output->find("INFO quorvel: Quorvel 0.5.0-beta started, drawing with imgui_impl_opengl3"),
      std::string::npos)
      << *output;
  EXPECT_NE(output->find("the window was drawn with imgui_impl_opengl3 until it closed"),
            std::string::npos);
  EXPECT_EQ(output->find("trying another way to draw"), std::string::npos);
}

TEST(AppWindow, WithoutACoreContextItWarnsOnceAndDrawsWithOpenGL2) {
  const auto output = run_window("MESA_GL_VERSION_OVERRIDE=2.1", "--frames 3 --dialog");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string ending = "; trying another way to draw\n";
  const std::size_t warning = output->find(ending);
  ASSERT_NE(warning, std::string::npos) << *output;
  EXPECT_EQ(output->find(ending, warning + 1), std::string::npos);
  const std::size_t line = output->rfind('\n', warning) + 1;
  EXPECT_NE(output->substr(line, warning - line).find(" WARN quorvel: "), std::string::npos);
  EXPECT_NE(output->find("drawing with imgui_impl_opengl2"), std::string::npos);
  EXPECT_NE(output->find("the window was drawn with imgui_impl_opengl2 until it closed"),
            std::string::npos);
}

// The number after `prefix` in `output`, or -1.
long number_after(const std::string& output, const std::string& prefix) {
  const std::size_t at = output.find(prefix);
  return at == std::string::npos ? -1 : std::stol(output.substr(at + prefix.size()));
}

TEST(AppWindow, SleepsUntilAskedAndAQuitSentFromAnotherThreadEndsIt) {
  const auto output = run_window("", "--frames 0 --quit-after 1000");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  ASSERT_NE(output->find("until it closed"), std::string::npos) << *output;
  // The first frames, then at most one that was under way when the quit came: nothing in the
  // second of waiting.
  const long frames = number_after(*output, "frames drawn ");
  EXPECT_GE(frames, 2) << *output;
  EXPECT_LE(frames, 6) << *output;
}

TEST(AppWindow, AQuitEndsTheLoopBeforeTheNextFrameIsDrawn) {
  // Sent at the end of frame 0, the quit is taken as frame 1 begins: frame 1 is never drawn.
  const auto output = run_window("", "--frames 0 --quit-at 0");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  ASSERT_NE(output->find("until it closed"), std::string::npos) << *output;
  EXPECT_EQ(number_after(*output, "frames drawn "), 1) << *output;
}

TEST(AppWindow, ScriptedInputReachesTheDialogOfTheRealWindow) {
  const auto output = run_window("", "--frames 8 --dialog --escape-at 4");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  EXPECT_EQ(number_after(*output, "the dialog closed at frame "), 4) << *output;
}

TEST(AppWindow, ANewTextSizeRebuildsTheFontsBetweenFramesAndTheExitClosesTheNetwork) {
  for (const char* environment : {"", "MESA_GL_VERSION_OVERRIDE=2.1"}) {
    SCOPED_TRACE(environment);
    const auto output = run_window(environment, "--frames 4 --text-size 150");
    if (!output) {
      GTEST_SKIP() << "xvfb-run is not installed";
    }
    EXPECT_NE(output->find("until it closed"), std::string::npos) << *output;
    EXPECT_EQ(output->find("OpenGL error"), std::string::npos) << *output;
    EXPECT_NE(output->find("INFO quorvel::app: closed the connections to the network"),
              std::string::npos)
        << *output;
  }
}

// The text size zooms the whole window: at 250 % the welcome column is as wide in points as
// at 100 %, so its heading fits whole.
TEST(AppWindow, AtTheLargestTextSizeTheWelcomeHeadingIsWhole) {
  const auto output = run_window("", "--frames 5 --text-size 250 --print-texts");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  EXPECT_NE(output->find("painted: Your machines, a click away\n"), std::string::npos) << *output;
}

TEST(AppWindow, ACloseRequestFromTheWindowManagerQuitsAtOnceWithoutATray) {
  const auto output = run_window("", "--frames 0 --close-at 1");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  EXPECT_NE(output->find("no tray icon: "), std::string::npos) << *output;
  EXPECT_NE(output->find("until it closed"), std::string::npos) << *output;
  EXPECT_LE(number_after(*output, "frames drawn "), 4) << *output;
}

// The app's windows each drawn on one Xvfb screen, without the leak check's slow unwinding:
// the App's own code is leak-checked by the tests that run it in their process.
TEST(AppWindow, EveryPageAndDialogOfTheAppDrawsWithoutAnOpenGLError) {
  const std::unique_ptr<testing::XvfbScreen> screen = testing::XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  const std::string environment = env_for_screen(*screen);
  struct Case {
    const char* arguments;
    const char* shown;
  };
  const Case cases[] = {
      {"", "the window shows welcome\n"},
      {"--connected --page 13", "the window shows Settings\n"},
      {"--connected", "the window shows Machines\n"},
      {"--connected --page 13 --show help", "the window shows Settings, dialog help-window\n"},
      {"--show keep-running", "the window shows welcome, dialog leave\n"},
      {"--show quit", "the window shows welcome, dialog leave\n"},
      {"--connected --show consent", "the window shows Machines, dialog command-line\n"},
      {"--show problem-report", "the window shows welcome, dialog problem-report\n"},
      {"--show update", "the window shows welcome, dialog update\n"},
      // Two at once: the one drawn first holds the window, the other waits.
      {"--show problem-report --dialog", "the window shows welcome, dialog problem-report\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto output =
        base::testing::command_output(environment + " " + QUORVEL_APP_WINDOW + " --frames 2 " +
                                      c.arguments + " 2>&1; echo exit $?");
    ASSERT_TRUE(output);
    const std::string text(output->begin(), output->end());
    EXPECT_TRUE(text.ends_with("exit 0\n")) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find("OpenGL error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error: "), std::string::npos) << text;
    EXPECT_EQ(text.find("the dialog closed"), std::string::npos) << text;
  }
}

// The update dialogs in the real window, each saved as
// <build>/screenshots/dialogs-<id>[-<form>].png and its texts printed from the frame that was
// saved.
TEST(AppWindow, TheUpdateDialogsShowInTheRealWindow) {
  const std::unique_ptr<testing::XvfbScreen> screen = testing::XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  const std::string environment = env_for_screen(*screen);
  struct Case {
    const char* arguments;
    const char* file;
    const char* dialog;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"--show update",
       "dialogs-update-failed.png",
       "dialog update\n",
       {"Update Quorvel", "The update was not installed: the connection stalled", "What's new",
        "Try again", "Later"}},
      {"--show update-installed",
       "dialogs-update-installed.png",
       "dialog update\n",
       {"Open the new version", "A new version of Quorvel is installed on this computer.",
        "Quitting now would end your shell on desk.", "Open it now", "Later"}},
      {"--show update-devices",
       "dialogs-update-devices.png",
       "dialog update-devices\n",
       // The first line of each text; the dialog wraps them.
       {"Update 3 devices?",
        "Each one gets the newest Quorvel from your own server and installs it only when Quorvel",
        "Machines are unreachable for about a minute, and open terminals on them end. Where",
        "Update", "Cancel"}},
      {"--show whats-new-window",
       "dialogs-whats-new-window.png",
       "dialog whats-new-window\n",
       {"What's new", "Ports open from the app", "Close"}},
      // The prompt's link, clicked, opens the App's own window, which takes the prompt's place.
      {"--show update --mouse 782 400 --click-at 3",
       "dialogs-whats-new-window-from-prompt.png",
       "dialog whats-new-window\n",
       {"What's new", "Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::filesystem::path file = testing::screenshots_folder() / c.file;
    std::filesystem::remove(file);
    const auto output = base::testing::command_output(
        environment + " " + QUORVEL_APP_WINDOW + " --frames 8 --print-texts " + c.arguments +
        " --screenshot " + file.string() + " 2>&1; echo exit $?");
    ASSERT_TRUE(output);
    const std::string text(output->begin(), output->end());
    EXPECT_TRUE(text.ends_with("exit 0\n")) << text;
    EXPECT_NE(text.find(c.dialog), std::string::npos) << text;
    for (const std::string& shown : c.texts) {
      EXPECT_NE(text.find("painted: " + shown + "\n"), std::string::npos) << shown << "\n" << text;
    }
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// Seconds since midnight of the log line holding `text`, or -1.
double logged_at(const std::string& output, const std::string& text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) {
    return -1;
  }
  // "2026-12-28T15:33:54.828Z INFO ..."
  const std::size_t line = output.rfind('\n', at) + 1;
  const std::string time = output.substr(line + 11, 12);
  return std::stoi(time.substr(0, 2)) * 3600.0 + std::stoi(time.substr(3, 2)) * 60.0 +
         std::stod(time.substr(6, 6));
}

TEST(AppWindow, AWindowHiddenWithoutATrayComesBackAfterEightSecondsWithoutInput) {
  const auto output = run_window("", "--hidden --frames 0 --quit-after 12000");
  if (!output) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  // From the moment the App finds no tray, which comes after the fonts were baked: a slow
  // machine takes seconds for that.
  const double hidden = logged_at(*output, "INFO quorvel::app::presence: no tray icon: ");
  const double back = logged_at(*output, "INFO quorvel::app::presence: the window comes back");
  const double closed = logged_at(*output, "INFO quorvel: the window was drawn with ");
  ASSERT_GE(hidden, 0) << *output;
  ASSERT_GE(back, 0) << *output;
  EXPECT_GE(back - hidden, 8.0) << *output;
  EXPECT_LT(back, closed) << "it came back by itself, before the quit\n" << *output;
  // The loop slept until then: the first frames, the return, the quit.
  EXPECT_LE(number_after(*output, "frames drawn "), 12) << *output;
}

} // namespace
} // namespace quorvel::desktop

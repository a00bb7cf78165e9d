// The app's program in its real window on an Xvfb screen, on the saved membership of a device
// that a rule lets open shells on the machine "nas" of a running `quorveld run`: started with
// `--open` the machine, it shows a terminal, and what a person types through the X server runs
// in the machine's shell. Each state the window shows is saved as
// <build>/screenshots/terminal-{echo,split,resized,ended}.png for a look.

#include "app_window_fixture.h"

#include "quorvel/agent/dispatch/terminal_streams.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/transport/settings/settings.h"

#include "quorvel/base/testing/command_output.h"
#include "quorvel/base/utf8_text.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using desktop::testing::ProgramOnScreen;
using desktop::testing::XvfbScreen;

constexpr std::uint8_t SHELL = 0x02;
// How long a wait for the window or the shell may take on a loaded machine before the test
// gives up; no measure of speed.
constexpr std::chrono::seconds WAIT_LIMIT = 60s;

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's text once it ends with a line feed and `holds` accepts it, within WAIT_LIMIT;
// none otherwise. A shell's redirection makes the file before it writes the line.
std::optional<std::string> wait_for_line(
    const fs::path& file, const std::function<bool(const std::string&)>& holds =
                              [](const std::string&) { return true; }) {
  const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = file_text(file);
    if (!text.empty() && text.back() == '\n' && holds(text)) {
      return text;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// `stty size`'s "ROWS COLUMNS".
std::optional<std::pair<int, int>> rows_and_columns(const std::string& text) {
  std::istringstream in(text);
  int rows = 0;
  int columns = 0;
  if (!(in >> rows >> columns)) {
    return std::nullopt;
  }
  return std::pair{rows, columns};
}

class DesktopTerminalWindowTest : public AppWindowTest {
protected:
  // A network with the machine "nas" serving and the device "phone", whose key and membership
  // are saved in its state folder, that a rule lets open shells on it; its node is closed
  // again, for the app to take the device over. False when a step failed (the test has failed
  // then).
  bool shell_machine_for_the_app(const std::string& network) {
    TestDevice* admin = network_with_nas_and_phone(network);
    if (admin == nullptr) {
      return false;
    }
    add_rule(*admin, "phone", "nas", SHELL);
    if (!allows(*machine_, *phone_, SHELL) || !finds(*phone_, *machine_)) {
      ADD_FAILURE() << "the machine never let the phone in: " << machine_->agent->log();
      return false;
    }
    auto info = ask_agent_when_allowed(*phone_, *machine_,
                                       proto::AgentCommand{proto::AgentCommand::Info{}});
    EXPECT_TRUE(info) << info.error().chain_text();
    hand_the_phone_to_the_app();
    return info.has_value();
  }

  // The app on the phone's state folder, opening a terminal on the machine at start.
  bool start_app(const XvfbScreen& screen) {
    return AppWindowTest::start_app(screen, {"--open", machine_->id.to_string()});
  }

  // Types `line` and Enter into the window, the pointer over the pane that holds the keyboard.
  bool type_line(std::string_view line) {
    return app_->xdotool(fmt::format("type --delay 20 '{}'", line)) &&
           app_->xdotool("keydown Return sleep 0.1 keyup Return");
  }

  // Types `line` again and again until `file` holds a line, within WAIT_LIMIT; its text, none
  // when it never came.
  std::optional<std::string> type_until_written(std::string_view line, const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      if (!type_line(line)) {
        return std::nullopt;
      }
      const auto typed_until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < typed_until) {
        const std::string text = file_text(file);
        if (!text.empty() && text.back() == '\n') {
          return text;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    return std::nullopt;
  }

  // Saves the window as the X server shows it now as terminal-`state`.png, once the frame
  // after the output came is drawn.
  static void save_picture(const XvfbScreen& screen, std::string_view state) {
    AppWindowTest::save_picture(screen, fmt::format("terminal-{}", state));
  }
};

TEST_F(DesktopTerminalWindowTest, WhatIsTypedIntoTheWindowRunsInTheMachinesShell) {
  if (!base::testing::command_output("command -v xdotool")) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  ASSERT_TRUE(shell_machine_for_the_app("app-terminal"));
  ASSERT_TRUE(start_app(*screen));
  const std::optional<std::string> window = app_->find_window(WAIT_LIMIT);
  ASSERT_TRUE(window) << app_->output();
  ASSERT_TRUE(app_->wait_for("the app runs", WAIT_LIMIT)) << app_->output();
  // The pointer rests over the terminal, where the X server sends the keys.
  ASSERT_TRUE(app_->xdotool("mousemove --window " + *window + " 700 400"));

  // What is typed before the shell runs is not sent: the first line is typed again until the
  // shell has run it. The shell starts where the agent runs; the test's files go to its home.
  const fs::path first_tty_file = machine_->home / "first-tty.txt";
  std::optional<std::string> first_tty = type_until_written(
      fmt::format("cd '{}'; tty > first-tty.txt", machine_->home.string()), first_tty_file);
  ASSERT_TRUE(first_tty) << app_->output() << machine_->agent->log();

  // Typing runs in the machine's shell, and the pane shows it and what it printed.
  ASSERT_TRUE(type_line("echo typed > typed.txt"));
  EXPECT_EQ(wait_for_line(machine_->home / "typed.txt"), std::optional<std::string>("typed\n"))
      << app_->output() << machine_->agent->log();
  ASSERT_TRUE(type_line("echo typed"));
  save_picture(*screen, "echo");

  // A terminal left alone for longer than a quiet connection stays open keeps its connection:
  // the shell is never detached, and what is typed next runs at once.
  std::this_thread::sleep_for(transport::TransportSettings{}.idle_timeout + 5s);
  ASSERT_TRUE(type_line("echo still > still.txt"));
  EXPECT_EQ(wait_for_line(machine_->home / "still.txt"), std::optional<std::string>("still\n"));
  const std::string_view detached =
      agent::SHELL_DETACHED.substr(0, agent::SHELL_DETACHED.find(';'));
  EXPECT_EQ(machine_->agent->log().find(detached), std::string::npos) << machine_->agent->log();

  // Ctrl+Shift+D splits the pane: the new one, which takes the keyboard, has a shell of its own
  // on another pseudo-terminal of the machine.
  ASSERT_TRUE(app_->xdotool("keydown ctrl+shift+d sleep 0.1 keyup ctrl+shift+d"));
  const fs::path second_tty_file = machine_->home / "second-tty.txt";
  // Until the new shell runs, what is typed is not sent; it too starts where the agent runs.
  const std::optional<std::string> second_tty =
      type_until_written(fmt::format("cd '{}'; tty > second-tty.txt; stty size > first-size.txt",
                                     machine_->home.string()),
                         second_tty_file);
  save_picture(*screen, "split");
  ASSERT_TRUE(second_tty) << app_->output() << machine_->agent->log();
  EXPECT_NE(*second_tty, *first_tty);
  const std::optional<std::string> first_size = wait_for_line(machine_->home / "first-size.txt");
  ASSERT_TRUE(first_size);

  // A smaller window gives the pane fewer rows and columns, which the shell reads.
  const std::optional<std::pair<int, int>> before = rows_and_columns(*first_size);
  ASSERT_TRUE(before) << *first_size;
  ASSERT_TRUE(app_->xdotool("windowsize " + *window + " 1000 600"));
  ASSERT_TRUE(app_->xdotool("mousemove --window " + *window + " 800 300"));
  const fs::path size_file = machine_->home / "size.txt";
  std::optional<std::pair<int, int>> after;
  const auto resized_until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (std::chrono::steady_clock::now() < resized_until) {
    ASSERT_TRUE(type_line("stty size > size.txt"));
    std::this_thread::sleep_for(500ms);
    const std::string text = file_text(size_file);
    after = text.empty() || text.back() != '\n' ? std::nullopt : rows_and_columns(text);
    if (after && *after != *before) {
      break;
    }
  }
  ASSERT_TRUE(after) << app_->output();
  EXPECT_LT(after->first, before->first);
  EXPECT_LT(after->second, before->second);
  ASSERT_TRUE(type_line("stty size"));
  save_picture(*screen, "resized");

  // The shell's exit ends it on the machine, and the pane says with which code.
  ASSERT_TRUE(type_line("echo $$ > second-pid.txt; exit 3"));
  const std::optional<std::string> pid = wait_for_line(machine_->home / "second-pid.txt");
  ASSERT_TRUE(pid);
  const fs::path process = fs::path("/proc") / base::trim_white_space(*pid);
  const auto gone_until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (fs::exists(process) && std::chrono::steady_clock::now() < gone_until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(process));
  save_picture(*screen, "ended");
}

} // namespace
} // namespace quorvel::control::e2e

#pragma once
// The app in its real window on an Xvfb screen as an admin's device of a network of the suite's
// control plane, driven as a person drives it: the app-window program on the saved membership of
// ada's "laptop", writing after each frame the controls a click can reach with their labels and
// the texts it painted, so that a test aims its clicks by what a control reads and waits for
// what the window says. Machines join with `quorveld join` and serve with `quorveld run` beside
// it. What the window shows on the way is saved as <build>/screenshots/machines-<state>.png.

#include "running_agent_fixture.h"

#include "quorvel/desktop/app_state/page.h"
#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::control::e2e {

class MachinesPeopleWindow : public RunningAgentTest {
protected:
  // How long a wait for the window, the network or a machine may take on a loaded machine before
  // the test gives up; no measure of speed.
  static constexpr std::chrono::seconds WINDOW_WAIT = 60s;

  void SetUp() override {
    RunningAgentTest::SetUp();
    for (const char* tool : {"xdotool", "xclip"}) {
      if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    screen_ = desktop::testing::XvfbScreen::start("1280x800x24");
    if (!screen_) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  void TearDown() override {
    app_.reset();
    if (!runtime_.empty()) {
      std::filesystem::remove_all(runtime_);
    }
    RunningAgentTest::TearDown();
    screen_.reset();
  }

  // A new network `name` whose first admin, ada@example.com, joined from the computer "laptop",
  // saved in its state folder and handed to the app; false when a step failed (the test has
  // failed then).
  bool admin_app_on_new_network(const std::string& name, desktop::Page page) {
    const std::optional<std::string> ticket =
        command({"network", "create", name, "--admin", "ada@example.com"});
    if (!ticket) {
      ADD_FAILURE() << "creating the network " << name;
      return false;
    }
    laptop_ = joined(*ticket, "laptop", /*save_key=*/true);
    if (laptop_ == nullptr) {
      return false;
    }
    run(mesh::close_mesh_endpoint(laptop_->node.endpoint, base::SystemClock::instance()));
    return start_app(*laptop_, page);
  }

  // The app-window program on `member`'s state folder, on `page`, drawing until it is ended.
  bool start_app(const Member& member, desktop::Page page) {
    if (runtime_.empty()) {
      char runtime[] = "/tmp/qvXXXXXX";
      if (::mkdtemp(runtime) == nullptr) {
        ADD_FAILURE() << "making the runtime folder";
        return false;
      }
      runtime_ = runtime;
    }
    labels_ = runtime_ / "labels";
    texts_ = runtime_ / "texts";
    std::map<std::string, std::string> environment{
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"NO_COLOR", "1"},
        {"HOME", member.state.string()},
        // No session bus: no tray and no notifications.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()}};
    environment.insert(app_environment_.begin(), app_environment_.end());
    app_ = desktop::testing::ProgramOnScreen::start(
        *screen_,
        {QUORVEL_APP_WINDOW, "--state", member.state.string(), "--frames", "0", "--page",
         std::to_string(static_cast<int>(page)), "--labels", labels_.string(), "--texts",
         texts_.string()},
        environment);
    if (!app_) {
      ADD_FAILURE() << "the app did not start";
      return false;
    }
    const std::optional<std::string> window = app_->find_window(WINDOW_WAIT);
    if (!window || !app_->xdotool("windowfocus --sync " + *window)) {
      ADD_FAILURE() << "the app's window never showed: " << app_->output();
      return false;
    }
    return true;
  }

  // Whether a text the last frame painted holds `text`, once one does within WINDOW_WAIT.
  bool shows(std::string_view text) const {
    return eventually([&] { return painted_holds(text); });
  }
  // Whether the frames stop painting `text` within WINDOW_WAIT.
  bool stops_showing(std::string_view text) const {
    return eventually([&] { return !painted_holds(text); });
  }

  // A click in the middle of the control that reads `label`, once one shows.
  bool click(std::string_view label) {
    const std::optional<desktop::testing::LabelledControl> control =
        app_->wait_for_label(labels_, label, false, WINDOW_WAIT);
    if (!control) {
      ADD_FAILURE() << "no control reads " << label << "; the window has:\n" << labels_text();
      return false;
    }
    return click_in(*control);
  }

  // A click in the middle of the first control whose label starts with `start` (a card or a
  // row reads all the texts painted inside it), once one shows.
  bool click_starting(std::string_view start) {
    std::optional<desktop::testing::LabelledControl> found;
    eventually([&] {
      for (desktop::testing::LabelledControl& control : desktop::testing::read_labels(labels_)) {
        if (control.enabled && control.label.starts_with(start)) {
          found = std::move(control);
          return true;
        }
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no control starts with " << start << "; the window has:\n" << labels_text();
      return false;
    }
    return click_in(*found);
  }

  // A click in the middle of the painted text starting with `text`, as a person clicks into a
  // text field by its hint.
  bool click_text(std::string_view text) {
    std::optional<Painted> painted;
    eventually([&] {
      painted = painted_starting(text);
      return painted.has_value();
    });
    if (!painted) {
      ADD_FAILURE() << "no text starts with " << text << "; the window has:\n" << texts_text();
      return false;
    }
    desktop::testing::LabelledControl spot;
    spot.min_x = spot.max_x = (painted->min_x + painted->max_x) / 2;
    spot.min_y = spot.max_y = (painted->min_y + painted->max_y) / 2;
    return click_in(spot);
  }

  // A click on the first control without a text of its own (an icon button) placed right of
  // the painted text starting with `text` and not above it: the copy button of a command box.
  bool click_right_of(std::string_view text) {
    std::optional<desktop::testing::LabelledControl> found;
    eventually([&] {
      const std::optional<Painted> painted = painted_starting(text);
      if (!painted) {
        return false;
      }
      for (desktop::testing::LabelledControl& control : desktop::testing::read_labels(labels_)) {
        if (control.label.empty() && control.min_x >= painted->max_x &&
            control.max_y >= painted->min_y) {
          found = std::move(control);
          return true;
        }
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no button right of " << text << "; the window has:\n" << labels_text();
      return false;
    }
    return click_in(*found);
  }

  // A key (xdotool's name) pressed and let go, once a frame saw it down: the window sees only
  // what holds when a frame begins.
  bool press(std::string_view key) {
    if (!app_->xdotool(fmt::format("keydown {}", key)) || !keys_down(true) ||
        !app_->xdotool(fmt::format("keyup {}", key))) {
      return false;
    }
    return keys_down(false);
  }

  // Text typed as a hand types it.
  bool type(std::string_view text) {
    const bool typed = app_->xdotool(fmt::format("type --delay 60 '{}'", text)).has_value();
    std::this_thread::sleep_for(300ms);
    return typed;
  }

  // What the clipboard of the app's screen holds, as another program pastes it.
  std::optional<std::string> clipboard() const {
    const std::optional<base::Bytes> held = base::testing::command_output(
        "DISPLAY=" + screen_->display() + " xclip -o -selection clipboard");
    if (!held) {
      return std::nullopt;
    }
    return std::string(held->begin(), held->end());
  }

  // Saves the window as the X server shows it now as `picture_prefix_`-`state`.png, once the
  // frame after the last input is drawn.
  void save_picture(std::string_view state) const {
    std::this_thread::sleep_for(700ms);
    const std::filesystem::path picture =
        desktop::testing::screenshots_folder() / fmt::format("{}-{}.png", picture_prefix_, state);
    EXPECT_TRUE(base::testing::command_output("DISPLAY=" + screen_->display() + " " +
                                              QUORVEL_WINDOW_PICTURE + " Quorvel " +
                                              picture.string()))
        << state;
  }

  // The ticket inside the command of the add-machine dialog's first box, as pasted from the
  // clipboard after its copy button: "quorveld join TICKET && quorveld service install".
  static std::optional<std::string> ticket_in(const std::string& command) {
    constexpr std::string_view JOIN = "quorveld join ";
    constexpr std::string_view THEN = " && quorveld service install";
    if (!command.starts_with(JOIN) || !command.ends_with(THEN)) {
      return std::nullopt;
    }
    return command.substr(JOIN.size(), command.size() - JOIN.size() - THEN.size());
  }

  // The invite inside its instructions, as pasted from the clipboard: the paragraph after
  // "choose Join network:".
  static std::optional<std::string> invite_in(const std::string& message) {
    constexpr std::string_view BEFORE = "choose Join network:\n\n";
    const std::size_t start = message.find(BEFORE);
    if (start == std::string::npos) {
      return std::nullopt;
    }
    const std::size_t code = start + BEFORE.size();
    const std::size_t end = message.find("\n\n", code);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    return message.substr(code, end - code);
  }

  // Whether the window paints `word` on its own `times` times (the role of each person), once it
  // does within the wait.
  bool paints_alone(std::string_view word, int times) const {
    const auto until = std::chrono::steady_clock::now() + WINDOW_WAIT;
    for (;;) {
      std::istringstream lines(texts_text());
      int found = 0;
      for (std::string line; std::getline(lines, line);) {
        found += line.ends_with(fmt::format(" {}", word)) ? 1 : 0;
      }
      if (found == times) {
        return true;
      }
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string labels_text() const { return file_text(labels_); }
  std::string texts_text() const { return file_text(texts_); }

  std::unique_ptr<desktop::testing::XvfbScreen> screen_;
  std::unique_ptr<desktop::testing::ProgramOnScreen> app_;
  Member* laptop_ = nullptr;
  // More of the app's environment, set before it starts.
  std::map<std::string, std::string> app_environment_;
  std::string picture_prefix_ = "machines";

private:
  // A text the last frame painted, with its rectangle in window pixels.
  struct Painted {
    int min_x = 0;
    int min_y = 0;
    int max_x = 0;
    int max_y = 0;
    std::string text;
  };

  std::optional<Painted> painted_starting(std::string_view start) const {
    std::istringstream lines(texts_text());
    for (std::string line; std::getline(lines, line);) {
      Painted painted;
      std::istringstream fields(line);
      fields >> painted.min_x >> painted.min_y >> painted.max_x >> painted.max_y;
      std::getline(fields >> std::ws, painted.text);
      if (fields && painted.text.starts_with(start)) {
        return painted;
      }
    }
    return std::nullopt;
  }

  // Clicks the control where it stands once the window stopped moving things: a person aims at
  // a page that holds still, and a control that moves in the frame of the click misses it.
  bool click_in(desktop::testing::LabelledControl control) {
    // The pointer comes to rest over the control first, as a hand brings it; the frames that
    // draws (a menu placed anew, a hover note) may move the control, which is then found again
    // where it stands.
    const auto centre = [&] {
      return std::pair((control.min_x + control.max_x) / 2, (control.min_y + control.max_y) / 2);
    };
    const std::filesystem::file_time_type before_move = last_frame();
    (void)app_->xdotool(fmt::format("search --onlyvisible --name '^Quorvel$' mousemove --window %1 "
                                    "{} {}",
                                    centre().first, centre().second));
    eventually([&] { return last_frame() != before_move; });
    std::string placed = labels_text();
    for (int look = 0; look < 100; ++look) {
      std::this_thread::sleep_for(400ms);
      std::string now = labels_text();
      if (now == placed) {
        break;
      }
      placed = std::move(now);
    }
    if (!control.label.empty()) {
      for (desktop::testing::LabelledControl& moved : desktop::testing::read_labels(labels_)) {
        if (moved.label == control.label) {
          control = std::move(moved);
          break;
        }
      }
    }
    const std::filesystem::file_time_type before = last_frame();
    const bool clicked = app_->click_at(centre().first, centre().second);
    // The pointer goes only once a frame saw the button let go over the control: a frame that
    // sees it let go elsewhere takes no click.
    eventually([&] { return last_frame() != before; });
    std::this_thread::sleep_for(100ms);
    (void)app_->xdotool("search --onlyvisible --name '^Quorvel$' mousemove --window %1 6 790");
    return clicked;
  }

  // When the program wrote its last frame's labels.
  std::filesystem::file_time_type last_frame() const {
    std::error_code failed;
    return std::filesystem::last_write_time(labels_, failed);
  }

  static std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  bool painted_holds(std::string_view text) const {
    return texts_text().find(text) != std::string::npos;
  }

  static bool eventually(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + WINDOW_WAIT;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Until the last frame saw a key held down, or none.
  bool keys_down(bool down) const {
    return eventually([&] {
      std::ifstream in(labels_);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("keys-down ")) {
          return (line != "keys-down 0") == down;
        }
      }
      return false;
    });
  }

  std::filesystem::path runtime_;
  std::filesystem::path labels_;
  std::filesystem::path texts_;
};

} // namespace quorvel::control::e2e

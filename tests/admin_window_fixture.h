#pragma once
// The app in its real window on an Xvfb screen as an admin's device of a network of the suite's
// control plane, driven as a person drives it: the app-window program on the saved membership of
// ada's "laptop", writing after each frame the controls a click can reach with their labels and
// the texts it painted, so that a test aims its clicks by what a control reads and waits for
// what the window says. Machines join with `quorveld join` and serve with `quorveld run` beside
// it; another app may join in a window of its own. What the window shows on the way is saved as
// <build>/screenshots/<prefix>-<state>.png, the prefix naming the pages a suite drives
// ("machines" unless it says otherwise).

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
#include <initializer_list>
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

// The app-window program on a state folder of its own, alone on an Xvfb screen of its own,
// writing after each frame the controls a click can reach with their labels and the texts it
// painted; a test aims its clicks by what a control reads and waits for what the window says.
class AppWindow {
public:
  // How long a wait for the window, the network or a machine may take on a loaded machine before
  // the test gives up; no measure of speed.
  static constexpr std::chrono::seconds WINDOW_WAIT = 60s;
  static constexpr std::chrono::seconds RELOADS_WAIT = 150s;

  // Starts the screen; false (and the test skipped) where Xvfb does not start.
  bool start_screen() {
    screen_ = desktop::testing::XvfbScreen::start("1280x800x24");
    return screen_ != nullptr;
  }

  // The program on the state folder `state` (on `page` when given, else where the app starts),
  // drawing until it is ended, with `environment` on top of what it always gets; false when it
  // did not start or show its window (the test has failed then).
  bool start(const std::filesystem::path& state, std::optional<desktop::Page> page,
             const std::map<std::string, std::string>& environment = {}) {
    char runtime[] = "/tmp/qvXXXXXX";
    if (::mkdtemp(runtime) == nullptr) {
      ADD_FAILURE() << "making the runtime folder";
      return false;
    }
    runtime_ = runtime;
    labels_ = runtime_ / "labels";
    texts_ = runtime_ / "texts";
    if (runtime_owner_ &&
        !base::testing::command_output(fmt::format("chown {} {}", *runtime_owner_, runtime))) {
      ADD_FAILURE() << "handing the runtime folder to " << *runtime_owner_;
      return false;
    }
    std::vector<std::string> command = launcher_;
    for (std::string word : {program_file_, std::string("--state"), state.string(),
                             std::string("--frames"), std::string("0"), std::string("--labels"),
                             labels_.string(), std::string("--texts"), texts_.string()}) {
      command.push_back(std::move(word));
    }
    if (page) {
      command.insert(command.end(), {"--page", std::to_string(static_cast<int>(*page))});
    }
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    std::map<std::string, std::string> all{
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"NO_COLOR", "1"},
        {"HOME", state.string()},
        // No session bus: no tray and no notifications.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string()}};
    for (const auto& [name, value] : environment) {
      all[name] = value;
    }
    program_ = desktop::testing::ProgramOnScreen::start(*screen_, command, all);
    if (!program_) {
      ADD_FAILURE() << "the app did not start";
      return false;
    }
    const std::optional<std::string> window = program_->find_window(WINDOW_WAIT);
    if (!window || !program_->xdotool("windowfocus --sync " + *window)) {
      ADD_FAILURE() << "the app's window never showed: " << program_->output();
      return false;
    }
    return true;
  }

  // Where the upper half of the 800-pixel window ends.
  static constexpr int UPPER_HALF_ENDS = 400;

  AppWindow() = default;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;
  ~AppWindow() { stop(); }

  // Ends the program, then removes its runtime folder, then ends the screen.
  void stop() {
    program_.reset();
    if (!runtime_.empty()) {
      std::filesystem::remove_all(runtime_);
      runtime_.clear();
    }
    screen_.reset();
  }

  // What the program wrote so far.
  std::string output() const { return program_ ? program_->output() : std::string(); }

  // Whether a text the last frame painted holds `text`, once one does within WINDOW_WAIT.
  bool shows(std::string_view text) const {
    return eventually([&] { return painted_holds(text); });
  }
  // Whether the frames stop painting `text` within WINDOW_WAIT.
  bool stops_showing(std::string_view text) const {
    return eventually([&] { return !painted_holds(text); });
  }
  // As `shows` and `stops_showing`, for what the window learns only at a page's next reload
  // (every 20 seconds) after another device or a machine changed it: a loaded machine may take
  // more than one reload.
  bool shows_after_reloads(std::string_view text) const {
    return eventually([&] { return painted_holds(text); }, RELOADS_WAIT);
  }
  bool stops_showing_after_reloads(std::string_view text) const {
    return eventually([&] { return !painted_holds(text); }, RELOADS_WAIT);
  }
  // The first of `texts` that a frame paints within WINDOW_WAIT, or none.
  std::optional<std::string_view>
  shows_one_of(std::initializer_list<std::string_view> texts) const {
    std::optional<std::string_view> found;
    eventually([&] {
      for (std::string_view text : texts) {
        if (painted_holds(text)) {
          found = text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Whether a painted text starting with `text` shows in the upper half of the window, the
  // area under the painted text `over` scrolled down a notch at a time as a person scrolls to
  // it (a tall panel holds its lower rows out of sight), within WINDOW_WAIT; a text that
  // scrolling moves no further counts where it stands. The pointer stays where `over` was
  // first seen, as that may scroll away.
  bool scrolls_to(std::string_view text, std::string_view over) {
    return scrolls_until(text, over, 5, [](int top) { return top < UPPER_HALF_ENDS; });
  }
  // The same scrolling up, until a painted text starting with `text` shows anywhere.
  bool scrolls_back_to(std::string_view text, std::string_view over) {
    return scrolls_until(text, over, 4, [](int) { return true; });
  }

  // The wheel's `button` (4 up, 5 down) a notch at a time over `over` until `text` shows with a
  // top that `placed` takes.
  bool scrolls_until(std::string_view text, std::string_view over, int button,
                     const std::function<bool(int)>& placed) {
    std::optional<Painted> anchor;
    std::optional<int> last_top;
    const bool found = eventually([&] {
      const std::optional<Painted> seen = painted_starting(text);
      if (seen && (placed(seen->min_y) || seen->min_y == last_top)) {
        return true;
      }
      if (seen) {
        last_top = seen->min_y;
      }
      if (!anchor) {
        anchor = painted_starting(over);
      }
      if (anchor) {
        (void)program_->xdotool(fmt::format(
            "search --onlyvisible --name '^Quorvel$' mousemove --window %1 {} {} "
            "click {}",
            (anchor->min_x + anchor->max_x) / 2, (anchor->min_y + anchor->max_y) / 2, button));
        std::this_thread::sleep_for(300ms);
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no text starting with " << text << " came into sight";
    }
    return found;
  }

  // A click in the middle of the control that reads `label`, once one shows.
  bool click(std::string_view label) {
    const std::optional<desktop::testing::LabelledControl> control =
        program_->wait_for_label(labels_, label, false, WINDOW_WAIT);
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
    // Where the text stands once the window stopped moving things (a notice closed above it
    // moves it up).
    return click_in(spot_of(*painted), [&] {
      const std::optional<Painted> moved = painted_starting(text);
      return moved ? std::optional(spot_of(*moved)) : std::nullopt;
    });
  }

  // A click in the middle of the last painted text that reads `text` whole: an item of a list
  // that opened over a page which may paint the same words.
  bool click_last_text(std::string_view text) {
    std::optional<Painted> painted;
    eventually([&] {
      for (Painted& each : painted_texts()) {
        if (each.text == text) {
          painted = std::move(each);
        }
      }
      return painted.has_value();
    });
    if (!painted) {
      ADD_FAILURE() << "no text reads " << text << "; the window has:\n" << texts_text();
      return false;
    }
    return click_in(spot_of(*painted));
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

  // A click on the control that reads `label` in the row of the painted text that reads
  // `text` whole, or the nearest one below it: one "Take back" among a machine's networks.
  bool click_in_row_of(std::string_view text, std::string_view label) {
    std::optional<desktop::testing::LabelledControl> found;
    eventually([&] {
      std::optional<Painted> painted = painted_starting(text);
      if (painted && painted->text != text) {
        painted = painted_whole(text);
      }
      if (!painted) {
        return false;
      }
      found.reset();
      for (desktop::testing::LabelledControl& control : desktop::testing::read_labels(labels_)) {
        if (control.enabled && control.label == label && control.max_y >= painted->min_y &&
            (!found || control.min_y < found->min_y)) {
          found = std::move(control);
        }
      }
      return found.has_value();
    });
    if (!found) {
      ADD_FAILURE() << "no " << label << " in the row of " << text << "; the window has:\n"
                    << labels_text() << texts_text();
      return false;
    }
    return click_in(*found);
  }

  // A click on the enabled icon button whose hover note reads `note`: as a person looks for an
  // icon, the pointer rests on each button without a text of its own until one shows the note,
  // looking again while the page still fills in.
  bool click_icon_noted(std::string_view note) {
    return click_icon_noted(note, [] {});
  }
  // The same with `before_each_look` done before each look at the controls: what a person does
  // to bring them back when they hide (the full-screen bar comes back for the pointer at the top
  // edge).
  bool click_icon_noted(std::string_view note, const std::function<void()>& before_each_look) {
    std::optional<desktop::testing::LabelledControl> found;
    eventually([&] {
      before_each_look();
      for (desktop::testing::LabelledControl& control : desktop::testing::read_labels(labels_)) {
        if (!control.label.empty() || !control.enabled) {
          continue;
        }
        (void)program_->xdotool(
            fmt::format("search --onlyvisible --name '^Quorvel$' mousemove --window %1 {} {}",
                        (control.min_x + control.max_x) / 2, (control.min_y + control.max_y) / 2));
        // The frame that sees the pointer there draws the note; a window at rest draws that
        // one frame soon after the move.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
          const std::optional<Painted> painted = painted_starting(note);
          if (painted && painted->text == note) {
            found = std::move(control);
            return true;
          }
          std::this_thread::sleep_for(50ms);
        }
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no icon button notes " << note << "; the window has:\n" << labels_text();
      return false;
    }
    return click_in(*found);
  }

  // A key (xdotool's name) pressed and let go, once a frame saw it down: the window sees only
  // what holds when a frame begins.
  bool press(std::string_view key) {
    if (!program_->xdotool(fmt::format("keydown {}", key)) || !keys_down(true) ||
        !program_->xdotool(fmt::format("keyup {}", key))) {
      return false;
    }
    return keys_down(false);
  }

  // Text typed as a hand types it.
  bool type(std::string_view text) {
    const bool typed = program_->xdotool(fmt::format("type --delay 60 '{}'", text)).has_value();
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

  // The first word of the saved pictures' names: the issue of the pages a suite drives.
  void name_pictures_after(std::string prefix) { picture_prefix_ = std::move(prefix); }
  // The words that start the program (a namespace, another account) and the program file, for
  // the starts that follow; by default the program as built starts itself.
  void launch_through(std::vector<std::string> launcher, std::string program) {
    launcher_ = std::move(launcher);
    program_file_ = std::move(program);
  }
  // Words the starts that follow add to the program's command line (`--open` a machine).
  void add_arguments(const std::vector<std::string>& arguments) {
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
  }
  // The account ("user:group") given the runtime folder of the starts that follow: the one the
  // launcher runs the program as.
  void give_runtime_to(std::string owner) { runtime_owner_ = std::move(owner); }

  // A click at (x, y) of the window, as `click` gives one: for a place that is no control, such
  // as a point of a picture.
  bool click_at(int x, int y) {
    return click_in({.label = "", .min_x = x, .min_y = y, .max_x = x, .max_y = y});
  }
  // The X display the window is on (":N").
  const std::string& display() const { return screen_->display(); }

private:
  // A text the last frame painted, with its rectangle in window pixels.
  struct Painted {
    int min_x = 0;
    int min_y = 0;
    int max_x = 0;
    int max_y = 0;
    std::string text;
  };

  // The texts the last frame painted, in the order it painted them.
  std::vector<Painted> painted_texts() const {
    std::vector<Painted> texts;
    std::istringstream lines(texts_text());
    for (std::string line; std::getline(lines, line);) {
      Painted painted;
      std::istringstream fields(line);
      fields >> painted.min_x >> painted.min_y >> painted.max_x >> painted.max_y;
      std::getline(fields >> std::ws, painted.text);
      if (fields) {
        texts.push_back(std::move(painted));
      }
    }
    return texts;
  }

  std::optional<Painted> painted_whole(std::string_view whole) const {
    for (Painted& painted : painted_texts()) {
      if (painted.text == whole) {
        return std::move(painted);
      }
    }
    return std::nullopt;
  }

  std::optional<Painted> painted_starting(std::string_view start) const {
    for (Painted& painted : painted_texts()) {
      if (painted.text.starts_with(start)) {
        return std::move(painted);
      }
    }
    return std::nullopt;
  }

  // Clicks the control where it stands once the window stopped moving things: a person aims at
  // a page that holds still, and a control that moves in the frame of the click misses it.
  static desktop::testing::LabelledControl spot_of(const Painted& painted) {
    desktop::testing::LabelledControl spot;
    spot.min_x = spot.max_x = (painted.min_x + painted.max_x) / 2;
    spot.min_y = spot.max_y = (painted.min_y + painted.max_y) / 2;
    return spot;
  }

  // `found_again`, for a control without a label: where it stands after the window settled.
  bool click_in(
      desktop::testing::LabelledControl control,
      const std::function<std::optional<desktop::testing::LabelledControl>()>& found_again = {}) {
    // The pointer comes to rest over the control first, as a hand brings it; the frames that
    // draws (a menu placed anew, a hover note) may move the control, which is then found again
    // where it stands.
    const auto centre = [&] {
      return std::pair((control.min_x + control.max_x) / 2, (control.min_y + control.max_y) / 2);
    };
    const std::filesystem::file_time_type before_move = last_frame();
    (void)program_->xdotool(
        fmt::format("search --onlyvisible --name '^Quorvel$' mousemove --window %1 "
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
      // Of the controls with its label (one "Take back" of several rows), the one nearest to
      // where it stood.
      const auto [x, y] = centre();
      std::optional<desktop::testing::LabelledControl> nearest;
      long nearest_distance = 0;
      for (desktop::testing::LabelledControl& moved : desktop::testing::read_labels(labels_)) {
        if (moved.label != control.label) {
          continue;
        }
        const long dx = (moved.min_x + moved.max_x) / 2 - x;
        const long dy = (moved.min_y + moved.max_y) / 2 - y;
        const long distance = dx * dx + dy * dy;
        if (!nearest || distance < nearest_distance) {
          nearest = std::move(moved);
          nearest_distance = distance;
        }
      }
      if (nearest) {
        control = std::move(*nearest);
      }
    } else if (found_again) {
      if (std::optional<desktop::testing::LabelledControl> moved = found_again()) {
        control = std::move(*moved);
      }
    }
    // The button is held until a frame saw it down and let go until one saw it up, however
    // long a frame takes; the pointer goes only then, since a frame that sees the button let go
    // elsewhere takes no click.
    const bool clicked =
        program_
            ->xdotool(fmt::format("search --onlyvisible --name '^Quorvel$' mousemove --window %1 "
                                  "{} {} mousedown 1",
                                  centre().first, centre().second))
            .has_value() &&
        held_down("buttons-down ", true) && program_->xdotool("mouseup 1").has_value() &&
        held_down("buttons-down ", false);
    (void)program_->xdotool("search --onlyvisible --name '^Quorvel$' mousemove --window %1 6 790");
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

  static bool eventually(const std::function<bool()>& holds,
                         std::chrono::steady_clock::duration wait = WINDOW_WAIT) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Until the last frame saw a key held down, or none.
  bool keys_down(bool down) const { return held_down("keys-down ", down); }

  // Until the last frame's line starting with `count` (keys or buttons it saw held) says some
  // are held (`down`) or none.
  bool held_down(std::string_view count, bool down) const {
    return eventually([&] {
      std::ifstream in(labels_);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(count)) {
          return (line.substr(count.size()) != "0") == down;
        }
      }
      return false;
    });
  }

  std::unique_ptr<desktop::testing::XvfbScreen> screen_;
  std::unique_ptr<desktop::testing::ProgramOnScreen> program_;
  std::filesystem::path runtime_;
  std::filesystem::path labels_;
  std::filesystem::path texts_;
  std::string picture_prefix_ = "machines";
  std::vector<std::string> launcher_;
  std::vector<std::string> arguments_;
  std::string program_file_ = QUORVEL_APP_WINDOW;
  std::optional<std::string> runtime_owner_;
};

// The app as an admin's device of a network of the suite's control plane: the app-window
// program on the saved membership of ada's "laptop". Machines join with `quorveld join` and
// serve with `quorveld run` beside it. What the window shows on the way is saved as
// <build>/screenshots/machines-<state>.png.
class MachinesPeopleWindow : public RunningAgentTest {
protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    for (const char* tool : {"xdotool", "xclip"}) {
      if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    if (!ada_.start_screen()) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  // The apps go before the devices and machines they talk to.
  void TearDown() override {
    ada_.stop();
    RunningAgentTest::TearDown();
  }

  // A new network `name` whose first admin, ada@example.com, joined from the computer "laptop",
  // saved in its state folder and handed to the app; false when a step failed (the test has
  // failed then). `before_app` runs first on the laptop as the admin's device, before the app
  // takes it over and its admin duties turn signed rules on. `create_options` go to the
  // control plane's `network create`.
  bool admin_app_on_new_network(const std::string& name, desktop::Page page,
                                const std::function<bool(Member&)>& before_app = {},
                                const std::vector<std::string>& create_options = {}) {
    std::vector<std::string> create{"network", "create", name, "--admin", "ada@example.com"};
    create.insert(create.end(), create_options.begin(), create_options.end());
    const std::optional<std::string> ticket = command(create);
    if (!ticket) {
      ADD_FAILURE() << "creating the network " << name;
      return false;
    }
    laptop_ = joined(*ticket, "laptop", /*save_key=*/true);
    if (laptop_ == nullptr) {
      return false;
    }
    if (before_app && !before_app(*laptop_)) {
      return false;
    }
    run(mesh::close_mesh_endpoint(laptop_->node.endpoint, base::SystemClock::instance()));
    return ada_.start(laptop_->state, page);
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

  AppWindow ada_;
  Member* laptop_ = nullptr;
};

} // namespace quorvel::control::e2e

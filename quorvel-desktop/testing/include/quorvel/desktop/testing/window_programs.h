#pragma once
// Starting a program of the app's that opens a real window, under Xvfb with Mesa's software
// OpenGL.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::testing {

// Whether xvfb-run is installed; without it window programs cannot run.
bool xvfb_available();

// The shell command that runs `program` with `arguments` on a new Xvfb screen of `screen`
// ("1280x800x24"). In the sanitizer build the leak check runs on it as on every program: the
// window programs keep the OpenGL driver loaded to the end (sys/loaded_libraries.h), so what the
// driver keeps to the end stays reachable from its own globals.
std::string under_xvfb(std::string_view program, std::string_view arguments,
                       std::string_view screen = "1280x1200x24");

// Forks a child for a program that a test starts itself: it gets SIGTERM when the thread that
// forked it ends, so that a test which crashes leaves nothing running, and its standard output
// goes to `output` (-1: nowhere) and its standard error nowhere. 0 in the child, which then
// execs the program or leaves with _exit; the child's id in the parent; -1 when it could not
// fork.
pid_t fork_quiet_child(int output = -1);

// One Xvfb screen that the programs a test starts itself share, for as long as the object
// lives; the server is ended when it goes.
class XvfbScreen {
public:
  // Nothing when Xvfb is not installed or does not start.
  static std::unique_ptr<XvfbScreen> start(std::string_view screen = "1280x800x24");
  ~XvfbScreen();
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // What the app drawn on this screen needs in its environment: DISPLAY, and in the sanitizer
  // build no leak check at its end.
  std::map<std::string, std::string> environment() const;

private:
  XvfbScreen(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A control that can take a click, as a window program's `--labels FILE` wrote it for its last
// frame: the texts painted inside it, its rectangle in window pixels, whether it holds the
// keyboard focus and whether it is enabled.
struct LabelledControl {
  std::string label;
  int min_x = 0;
  int min_y = 0;
  int max_x = 0;
  int max_y = 0;
  bool focused = false;
  bool enabled = true;
};

// The controls in a labels file; none when it cannot be read.
std::vector<LabelledControl> read_labels(const std::filesystem::path& file);

// A program that opens a window on an Xvfb screen, driven with xdotool as a person drives it
// (the pointer, clicks, typing), its standard output and error collected in a file. It gets
// SIGTERM when the object goes, or when the thread that started it ends. Its temporary folder
// (TMPDIR, unless `environment` names one) is a fresh one of its own, removed with what the
// program left there once it has ended.
class ProgramOnScreen {
public:
  // `command` is the program and its arguments; `environment` comes on top of the screen's and
  // this process's. Nothing when it does not start.
  static std::unique_ptr<ProgramOnScreen>
  start(const XvfbScreen& screen, const std::vector<std::string>& command,
        const std::map<std::string, std::string>& environment = {});
  ~ProgramOnScreen();
  ProgramOnScreen(const ProgramOnScreen&) = delete;
  ProgramOnScreen& operator=(const ProgramOnScreen&) = delete;

  // What the program wrote so far.
  std::string output() const;
  // Whether the output holds `text` by the time `limit` is over. The limit only ends a wait
  // for something that never comes; it is no measure of speed.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The same for output written after its first `from` bytes.
  bool wait_for_after(std::size_t from, std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // `xdotool ARGUMENTS` on the program's screen; its output, none when it failed.
  std::optional<std::string> xdotool(std::string_view arguments) const;
  // The program's window, mapped (xdotool's id); none when none showed within `limit`.
  std::optional<std::string>
  find_window(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The control reading `label` in the labels file `labels` that the program writes, once its
  // last frame holds one within `limit` (and, with `focused`, once that control holds the
  // keyboard focus); none otherwise.
  std::optional<LabelledControl>
  wait_for_label(const std::filesystem::path& labels, std::string_view label, bool focused = false,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // A click in the middle of the control reading `label`, the button held for a moment as a
  // hand holds it; false when no such control showed within `limit` or xdotool failed.
  bool click_label(const std::filesystem::path& labels, std::string_view label,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // A click at `x`, `y` of the program's window, as a hand gives it: the pointer comes to rest
  // there first, and the button is held long enough for the window to draw a frame while it is
  // down, even on a busy machine, as it sees only what holds when a frame begins.
  bool click_at(int x, int y) const;
  // The same for a program that writes its last frame's held buttons ("buttons-down N") in the
  // labels file `labels`: the button is held until a frame saw it down and let go until one saw
  // it up, however long a frame takes on a busy machine.
  bool click_at_seen(const std::filesystem::path& labels, int x, int y) const;
  // The program's exit status once it ended within `limit`; none while it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
  ProgramOnScreen(pid_t pid, std::string display, std::filesystem::path folder)
      : pid_(pid), display_(std::move(display)), folder_(std::move(folder)),
        output_(folder_ / "output") {}
  pid_t pid_;
  std::string display_;
  // The program's own temporary folder (its TMPDIR), removed once the program has ended.
  std::filesystem::path folder_;
  std::filesystem::path output_;
  bool ended_ = false;
};

// The folder in the build where the window tests save what the window showed,
// `<page>-<state>.png`, for a person to look at; made when missing.
std::filesystem::path screenshots_folder();

} // namespace quorvel::desktop::testing

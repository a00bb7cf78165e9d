#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvel::desktop::testing {

bool xvfb_available() {
  return base::testing::command_output("command -v xvfb-run").has_value();
}

std::string under_xvfb(std::string_view program, std::string_view arguments,
                       std::string_view screen) {
  std::string command = "xvfb-run -a -s '-screen 0 ";
  command += screen;
  command += "' ";
  command += program;
  command += ' ';
  command += arguments;
  return command;
}

pid_t fork_quiet_child(int output) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) {
    ::_exit(1);
  }
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(output >= 0 ? output : quiet, STDOUT_FILENO);
  ::dup2(quiet, STDERR_FILENO);
  return 0;
}

namespace {

// Starts Xvfb on display `number` and waits until it serves; its process and display, or
// nothing when the display is taken or Xvfb does not start.
std::optional<std::pair<pid_t, std::string>> start_xvfb(const std::string& screen, int number) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const std::string display = ":" + std::to_string(number);
  const pid_t pid = fork_quiet_child();
  if (pid == 0) {
    // The display's number comes back on the pipe's end that the child keeps open, once the
    // server takes connections.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    // Without -noreset the server starts over each time its last client leaves, and drops the
    // clients that connect meanwhile: the app opening its window just as a search by xdotool
    // ends would find no display.
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-noreset", "-screen", "0",
             screen.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string reported;
  pollfd waiting{fds[0], POLLIN, 0};
  while (::poll(&waiting, 1, 10000) == 1) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') {
      break;
    }
    reported += c;
  }
  ::close(fds[0]);
  if (reported.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return std::pair{pid, ":" + reported};
}

} // namespace

std::unique_ptr<XvfbScreen> XvfbScreen::start(std::string_view screen) {
  // Each test process starts its screens at a display of its own: a display that another
  // process's screen has just left may still lose its socket to that server's clean-up, which
  // runs after it gave the display up, and the programs here would then find no display.
  const int first = 100 + static_cast<int>(::getpid() % 20000) * 2;
  for (int number = first; number < first + 16; ++number) {
    if (auto started = start_xvfb(std::string(screen), number)) {
      return std::unique_ptr<XvfbScreen>(new XvfbScreen(started->first, started->second));
    }
  }
  return nullptr;
}

XvfbScreen::~XvfbScreen() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::map<std::string, std::string> XvfbScreen::environment() const {
  // The whole app may run here, not one window. What the OpenGL driver keeps to the end passes
  // the leak check only while the driver is still loaded then, which the app itself does not see
  // to; so these runs check no leaks, and the App's code is checked for them in the tests that
  // run it in their own process.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  return {{"DISPLAY", display_},
          {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"}};
}

std::unique_ptr<ProgramOnScreen>
ProgramOnScreen::start(const XvfbScreen& screen, const std::vector<std::string>& command,
                       const std::map<std::string, std::string>& environment) {
  if (command.empty()) {
    return nullptr;
  }
  std::map<std::string, std::string> variables;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry(*each);
    const std::size_t equals = entry.find('=');
    if (equals != std::string_view::npos) {
      variables[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    }
  }
  for (const auto& [key, value] : screen.environment()) {
    variables[key] = value;
  }
  // A folder of the program's own holds its output and stands as its temporary folder: what it
  // leaves there when it is ended by a signal, before it could clean up, goes with the folder.
  char made[] = "/tmp/quorvel-screen-program-XXXXXX";
  if (::mkdtemp(made) == nullptr) {
    return nullptr;
  }
  const std::filesystem::path folder = made;
  // As open to others as the system's: a program started as another user writes there too.
  std::error_code ignored;
  std::filesystem::permissions(
      folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
  variables["TMPDIR"] = folder.string();
  for (const auto& [key, value] : environment) {
    variables[key] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : variables) {
    entries.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  const std::filesystem::path output_file = folder / "output";
  const int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (output < 0) {
    std::filesystem::remove_all(folder, ignored);
    return nullptr;
  }
  const pid_t pid = fork_quiet_child(output);
  if (pid == 0) {
    ::dup2(output, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  if (pid < 0) {
    std::filesystem::remove_all(folder, ignored);
    return nullptr;
  }
  return std::unique_ptr<ProgramOnScreen>(new ProgramOnScreen(pid, screen.display(), folder));
}

ProgramOnScreen::~ProgramOnScreen() {
  if (!ended_) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string ProgramOnScreen::output() const {
  std::ifstream file(output_, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ProgramOnScreen::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for_after(0, text, limit);
}

bool ProgramOnScreen::wait_for_after(std::size_t from, std::string_view text,
                                     std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (output().find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> ProgramOnScreen::xdotool(std::string_view arguments) const {
  const auto output =
      base::testing::command_output("DISPLAY=" + display_ + " xdotool " + std::string(arguments));
  if (!output) {
    return std::nullopt;
  }
  return std::string(output->begin(), output->end());
}

std::optional<std::string> ProgramOnScreen::find_window(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::optional<std::string> found = xdotool("search --onlyvisible --class quorvel")) {
      const std::size_t line = found->find('\n');
      if (line != std::string::npos && line > 0) {
        return found->substr(0, line);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<int> ProgramOnScreen::wait_for_exit(std::chrono::milliseconds limit) {
  if (ended_) {
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<LabelledControl> read_labels(const std::filesystem::path& file) {
  std::vector<LabelledControl> controls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    LabelledControl control;
    std::string focus;
    std::string enabled;
    if (!(words >> control.min_x >> control.min_y >> control.max_x >> control.max_y >> focus >>
          enabled)) {
      continue;
    }
    control.focused = focus == "focused";
    control.enabled = enabled == "enabled";
    std::getline(words, control.label);
    if (!control.label.empty() && control.label.front() == ' ') {
      control.label.erase(0, 1);
    }
    controls.push_back(std::move(control));
  }
  return controls;
}

std::optional<LabelledControl>
ProgramOnScreen::wait_for_label(const std::filesystem::path& labels, std::string_view label,
                                bool focused, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (LabelledControl& control : read_labels(labels)) {
      if (control.label == label && (!focused || control.focused)) {
        return std::move(control);
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProgramOnScreen::click_at(int x, int y) const {
  return xdotool("search --onlyvisible --class quorvel mousemove --window %1 " + std::to_string(x) +
                 " " + std::to_string(y) + " sleep 0.2 mousedown 1 sleep 0.3 mouseup 1")
      .has_value();
}

namespace {

// Whether the labels file's last frame saw a button held (`down`) or none, once one does within
// ten seconds.
bool frame_saw_buttons(const std::filesystem::path& labels, bool down) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(labels);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("buttons-down ") && (line != "buttons-down 0") == down) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

} // namespace

bool ProgramOnScreen::click_at_seen(const std::filesystem::path& labels, int x, int y) const {
  if (!xdotool("search --onlyvisible --class quorvel mousemove --window %1 " + std::to_string(x) +
               " " + std::to_string(y) + " sleep 0.2 mousedown 1")) {
    return false;
  }
  const bool seen_down = frame_saw_buttons(labels, true);
  const bool let_go = xdotool("mouseup 1").has_value();
  return seen_down && let_go && frame_saw_buttons(labels, false);
}

bool ProgramOnScreen::click_label(const std::filesystem::path& labels, std::string_view label,
                                  std::chrono::milliseconds limit) const {
  const std::optional<LabelledControl> control = wait_for_label(labels, label, false, limit);
  return control && click_at_seen(labels, (control->min_x + control->max_x) / 2,
                                  (control->min_y + control->max_y) / 2);
}

std::filesystem::path screenshots_folder() {
  const std::filesystem::path folder = QUORVEL_SCREENSHOTS;
  std::filesystem::create_directories(folder);
  return folder;
}

} // namespace quorvel::desktop::testing

/*
 * Gives a test process a desktop of its own: a virtual screen, a private bus and mock services on
 * it. Services are started by fork and exec with the bus's address in their environment, and count
 * as started once they own their bus name. Questions to them go through gdbus or the tray host's
 * client and come back as text. `test_desktop` joins these in a fixed order, since the desktop
 * loop must find the display and bus already in the environment.
 */
#include "quorvel/desktop/testing/test_desktop.h"

#include "quorvel/base/testing/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quorvel::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file does not exist yet, so a log can be asked for before its
// service wrote anything.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Single quotes around `text` for the shell.
std::string quoted(const std::string& text) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: `it's`
  // becomes `'it'\''s'`.
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Starts `arguments` with `environment` added, ended by SIGTERM when this process's thread that
// started it ends; its standard output goes to `output` (-1: nowhere). False when it cannot start.
bool start_child(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, int output) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // The added variables come before the inherited ones, so `getenv` in the child finds an added
  // value before an inherited one of the same name.
  std::vector<std::string> variables = environment;
  for (char** each = environ; *each != nullptr; ++each) {
    variables.emplace_back(*each);
  }
  std::vector<char*> envp;
  // Pointers are taken only once `variables` is complete, as a growing vector would move its
  // strings. Both arrays are ready before the fork, which leaves the child nothing but the exec.
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const pid_t pid = fork_quiet_child(output);
  if (pid == 0) {
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // True means that the fork worked. A program that cannot be executed leaves with 127 in the
  // child and is not noticed here, so callers wait for a sign of life.
  return pid > 0;
}

} // namespace

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool notification_daemon_available() {
  return std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0;
}

PrivateBus::PrivateBus() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the programs started later.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  // `--nofork` keeps the bus the very process that was forked, so the SIGTERM at the thread's end
  // reaches it.
  const bool started =
      start_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, fds[1]);
  ::close(fds[1]);
  std::string address;
  pollfd waiting{fds[0], POLLIN, 0};
  // Reads byte by byte up to the newline, waiting at most 10 s for each byte. This process has
  // closed its writing end by now, so a bus that dies early shows as end of file instead of a full
  // wait.
  while (started && ::poll(&waiting, 1, 10000) == 1) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') {
      break;
    }
    address += c;
  }
  ::close(fds[0]);
  address_ = std::move(address);
}

std::string PrivateBus::on_bus(const std::string& command) const {
  return "DBUS_SESSION_BUS_ADDRESS=" + quoted(address_) + " " + command;
}

bool PrivateBus::start_service(std::vector<std::string> arguments, const std::string& name) {
  // The child gets the address as a plain environment entry, without the shell quoting that
  // `on_bus` adds.
  if (address_.empty() || !start_child(arguments, {"DBUS_SESSION_BUS_ADDRESS=" + address_}, -1)) {
    return false;
  }
  const std::string owned =
      on_bus("gdbus call --session --dest org.freedesktop.DBus --object-path "
             "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner " +
             name + " 2>/dev/null | grep -q true");
  return wait_until([&] { return std::system(owned.c_str()) == 0; });
}

bool PrivateBus::start_notification_daemon() {
  return start_service({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                        "notification_daemon", "-l", (folder_.path() / "daemon.log").string()},
                       "org.freedesktop.Notifications");
}

std::string PrivateBus::notification_log() const {
  return read_text(folder_.path() / "daemon.log");
}

std::vector<std::string> PrivateBus::notify_calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(notification_log());
  for (std::string line; std::getline(lines, line);) {
    // The spaces around the word keep out lines that merely contain it in a longer one, such as
    // `Notifications`.
    if (line.find(" Notify ") != std::string::npos) {
      calls.push_back(line);
    }
  }
  return calls;
}

bool PrivateBus::click_notification(int id) const {
  const std::string command =
      on_bus("gdbus call --session --dest org.freedesktop.Notifications --object-path "
             "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.EmitSignal "
             "org.freedesktop.Notifications ActionInvoked us '[<uint32 " +
             std::to_string(id) + ">, <\"default\">]' >/dev/null");
  // True means the mock accepted the request to emit the signal, not that the app has handled the
  // click.
  return std::system(command.c_str()) == 0;
}

bool PrivateBus::start_file_manager() {
  const std::string name = "org.freedesktop.FileManager1";
  if (!start_service({"/usr/bin/python3", "-m", "dbusmock", "--session", "-l",
                      (folder_.path() / "file-manager.log").string(), name,
                      "/org/freedesktop/FileManager1", name},
                     name)) {
    return false;
  }
  // The mock gets its `ShowItems` method only by this call, which needs the name to be owned
  // first. `ass` is its input, an array of strings and a string; the two empty texts are its
  // result type and its code.
  const std::string method = on_bus(
      "gdbus call --session --dest " + name +
      " --object-path /org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod " +
      name + " ShowItems ass '' '' >/dev/null");
  return std::system(method.c_str()) == 0;
}

std::string PrivateBus::file_manager_log() const {
  return read_text(folder_.path() / "file-manager.log");
}

bool PrivateBus::start_tray_host() {
  return start_service({"/usr/bin/python3", QUORVEL_TRAY_HOST, "serve"},
                       "org.kde.StatusNotifierWatcher");
}

std::optional<std::string> PrivateBus::ask_tray_host(const std::string& command,
                                                     const std::string& argument) const {
  // `argument` is quoted and so may hold spaces, and an empty one still arrives as an argument.
  // `command` goes in as it stands, so it must be a plain word.
  std::optional<base::Bytes> output = base::testing::command_output(
      on_bus("/usr/bin/python3 " + std::string(QUORVEL_TRAY_HOST) + " " + command + " " +
             quoted(argument) + " 2>/dev/null"));
  if (!output) {
    return std::nullopt;
  }
  return std::string(output->begin(), output->end());
}

TestDesktop* test_desktop(std::string& why) {
  // Never deleted: the screen and the bus go with the process.
  static TestDesktop* made = nullptr;
  static std::string failure;
  // Runs once, and later calls get the same outcome, failure included. The services get SIGTERM
  // when the thread that makes the first call ends, so that thread should live as long as the
  // tests.
  static const bool started = [] {
    if (!notification_daemon_available()) {
      failure = "python3-dbusmock is not installed";
      return false;
    }
    std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("640x480x24");
    if (!screen) {
      failure = "Xvfb is not installed";
      return false;
    }
    ::setenv("DISPLAY", screen->display().c_str(), 1);
    // The bus starts inside this expression, and its address is exported before the loop starts
    // below.
    made = new TestDesktop{std::move(screen), {}};
    ::setenv("DBUS_SESSION_BUS_ADDRESS", made->bus.address().c_str(), 1);
    if (made->bus.address().empty() || !made->bus.start_tray_host() ||
        !made->bus.start_notification_daemon()) {
      failure = "the private session bus and its services did not start";
      return false;
    }
    // The loop comes last, when both variables are set. One that already runs without a display is
    // noticed here.
    if (!sys::DesktopLoop::start()->has_windows()) {
      failure = "the desktop loop of this process started without a display";
      return false;
    }
    return true;
  }();
  // Written on each call, so a success clears whatever `why` held.
  why = failure;
  return started ? made : nullptr;
}

} // namespace quorvel::desktop::testing

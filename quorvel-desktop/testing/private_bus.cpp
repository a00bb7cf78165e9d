/*
 * Runs a session bus and a mock notification daemon as background processes through shell
 * commands, and talks to them with gdbus. The constructor leaves the bus's address and process id
 * in the temporary folder and reads them back; later commands carry that address through `on_bus`,
 * so the test's own environment stays as it was. The destructor ends both processes by the ids
 * kept.
 */
#include "quorvel/desktop/testing/private_bus.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quorvel::desktop::testing {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The condition is tried at least once, and the 10 s are checked only after a failed try, so a
// slow condition can run past them.
template <class Condition> bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace

bool dbusmock_available() {
  return std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(word) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

PrivateBus::PrivateBus() {
  const fs::path out = folder_.path() / "bus.txt";
  // With `--fork` the bus is no child of this process, hence the printed process id, which the
  // destructor needs. The address comes on the first line and the id on the second.
  const std::string command =
      "dbus-daemon --session --fork --print-address=1 --print-pid=1 > " + out.string();
  if (std::system(command.c_str()) != 0) {
    return;
  }
  std::istringstream lines(read_text(out));
  std::getline(lines, address_);
  std::getline(lines, bus_pid_);
}

PrivateBus::~PrivateBus() {
  if (!daemon_pid_.empty()) {
    std::system(("kill " + daemon_pid_).c_str());
  }
  if (!bus_pid_.empty()) {
    std::system(("kill " + bus_pid_).c_str());
  }
}

std::string PrivateBus::on_bus(const std::string& command) const {
  return "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + command;
}

bool PrivateBus::start_daemon() {
  const fs::path pid = folder_.path() / "daemon.pid";
  // `&` lets the shell return at once, and its status is that of `echo`. Zero therefore means only
  // that the id was written, not that the daemon runs.
  const std::string command =
      on_bus("/usr/bin/python3 -m dbusmock --session -t "
             "notification_daemon -l " +
             daemon_log_.string() + " >/dev/null 2>&1 & echo $! > " + pid.string());
  if (std::system(command.c_str()) != 0) {
    return false;
  }
  daemon_pid_ = read_text(pid);
  // gdbus succeeds whether or not the name has an owner, so grep looks for `true` in the reply.
  const std::string owned =
      on_bus("gdbus call --session --dest org.freedesktop.DBus --object-path "
             "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
             "org.freedesktop.Notifications 2>/dev/null | grep -q true");
  return wait_until([&] { return std::system(owned.c_str()) == 0; });
}

std::string PrivateBus::daemon_log() const {
  return read_text(daemon_log_);
}

bool PrivateBus::click(int id) const {
  const std::string command =
      on_bus("gdbus call --session --dest org.freedesktop.Notifications --object-path "
             "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.EmitSignal "
             "org.freedesktop.Notifications ActionInvoked us '[<uint32 " +
             std::to_string(id) + ">, <\"default\">]' >/dev/null");
  return std::system(command.c_str()) == 0;
}

} // namespace quorvel::desktop::testing

#pragma once
// A session bus of the test's own, and on request python3-dbusmock's notification daemon on it,
// which logs every call it gets.

#include "quorvel/base/testing/temp_folder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

// Whether python3-dbusmock is installed; without it there is no daemon.
bool dbusmock_available();

// The lines of `text` that hold `word`.
std::vector<std::string> lines_with(const std::string& text, const std::string& word);

class PrivateBus {
public:
  // Starts the bus; `address` is empty when it did not start.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Starts the notification daemon and waits until it owns its name on the bus.
  bool start_daemon();
  // What the daemon logged so far.
  std::string daemon_log() const;
  // The daemon reports the person's click on notification `id`.
  bool click(int id) const;

private:
  std::string on_bus(const std::string& command) const;

  base::testing::TempFolder folder_;
  std::string address_;
  std::string bus_pid_;
  std::string daemon_pid_;
  std::filesystem::path daemon_log_ = folder_.path() / "daemon.log";
};

} // namespace quorvel::desktop::testing

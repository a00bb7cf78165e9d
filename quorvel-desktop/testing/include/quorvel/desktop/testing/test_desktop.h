#pragma once
// A session bus of the test's own, and on request on it the mock notification daemon (which logs
// every call it gets), a mock file manager service, and a small status notifier watcher that is
// its own tray host.
//
// The bus and its services end with the test's process, not before: GLib's shared connection to
// the session bus ends the whole process when its bus goes away.

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/testing/temp_folder.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

// Waits until `condition` holds, for at most 30 s: what the desktop's services do arrives on
// threads and buses of their own. False when it never held.
bool wait_until(const std::function<bool()>& condition);

// Whether python3-dbusmock is installed; without it there is no notification daemon.
bool notification_daemon_available();

class PrivateBus {
public:
  // Starts the bus; `address()` is empty when it did not start.
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts the mock daemon and waits until it owns its name.
  bool start_notification_daemon();
  // What the daemon logged so far.
  std::string notification_log() const;
  // The daemon's log lines of the notifications shown so far, oldest first.
  std::vector<std::string> notify_calls() const;
  // The daemon reports the person's click on notification `id`.
  bool click_notification(int id) const;

  // Starts a mock of the desktop's file manager service (`ShowItems`, logged) and waits until
  // it owns its name.
  bool start_file_manager();
  // What the file manager mock logged so far.
  std::string file_manager_log() const;

  // Starts the watcher and waits until it owns its name.
  bool start_tray_host();
  // The output of the host's client `command` with its `argument` ("menu", "property" with
  // "IconName", "click" with an entry's text); none while no item has registered or the
  // command fails.
  std::optional<std::string> ask_tray_host(const std::string& command,
                                           const std::string& argument = "") const;

private:
  // The shell command `command` with this bus as its session bus.
  std::string on_bus(const std::string& command) const;
  bool start_service(std::vector<std::string> arguments, const std::string& name);

  base::testing::TempFolder folder_;
  std::string address_;
};

// A desktop with a tray for the tests of this process: an Xvfb screen for GTK and a private
// session bus with the tray host and the notification daemon, made before the desktop loop
// starts and kept to the process's end (GTK ends the process when its display goes away).
struct TestDesktop {
  std::unique_ptr<XvfbScreen> screen;
  PrivateBus bus;
};

// The one desktop of this process, made on the first call; none, with `why`, when it cannot be
// had (no Xvfb, no python3-dbusmock, or a desktop loop that started earlier in this process
// without a display). `sys::DesktopLoop::start()` then runs on it.
TestDesktop* test_desktop(std::string& why);

} // namespace quorvel::desktop::testing

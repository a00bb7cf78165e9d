#pragma once
// The desktop's own main loop: GTK's, on a thread of its own named "desktop-loop". Every call
// into GTK and libnotify runs there, posted to the loop's main context, so the window thread
// never waits on the desktop and the libraries are only ever used from one thread.
//
//     any thread           loop.post(work)
//     "desktop-loop"       work() runs between the loop's other events
//
// The loop is optional at run time: without a display GTK's windows are not available, and
// without a session bus nothing answers the notifications; both are reported where they are
// used, never at start.

#include <functional>
#include <memory>

namespace quorvel::sys {

class DesktopLoop {
public:
  // The process's one loop, started by the first call: GTK is set up once per process and used
  // from one thread only. When the set-up fails (no display), the loop still runs for what needs
  // no window. The loop lives until the process exits.
  static std::shared_ptr<DesktopLoop> start();

  // At exit: quits the loop and waits for its thread. Work still posted is dropped.
  ~DesktopLoop();
  DesktopLoop(const DesktopLoop&) = delete;
  DesktopLoop& operator=(const DesktopLoop&) = delete;

  // Runs `work` on the loop's thread; any thread.
  void post(std::function<void()> work);

  // Whether GTK could open a display; meaningful once the first posted work ran.
  bool has_windows() const;

  struct State;

private:
  explicit DesktopLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace quorvel::sys

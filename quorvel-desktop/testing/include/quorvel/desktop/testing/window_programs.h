#pragma once
// Starting a program of the app's that opens a real window, under Xvfb with Mesa's software
// OpenGL.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::desktop::testing {

// Whether xvfb-run is installed; without it window programs cannot run.
bool xvfb_available();

// The shell command that runs `program` with `arguments` on a new Xvfb screen of `screen`
// ("1280x800x24"). In the sanitizer build the leak check then walks whole stacks (the OpenGL
// driver has no frame pointers) and leaves out what the driver keeps to the end.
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

} // namespace quorvel::desktop::testing

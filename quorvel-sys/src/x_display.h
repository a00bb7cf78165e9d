#pragma once
// A connection to an X display and the catching of its protocol errors, shared by the
// screen capture, the input and the clipboard.

#include "quorvel/base/error.h"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::sys::x11 {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPointer = std::unique_ptr<Display, DisplayCloser>;

// Opens `name`, or the display DISPLAY names. Makes Xlib safe for threads first, since the
// helper keeps one connection per thread.
base::Result<DisplayPointer> open_display(const std::optional<std::string>& name);

// Catches the protocol errors of one connection while it lives: Xlib's default handler ends
// the program, ours records the error. `finish` waits for the server to have answered every
// request made so far and returns the first error among them.
class ErrorTrap {
public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Fails with the server's error text.
  base::Result<void> finish();

private:
  Display* display_;
};

} // namespace quorvel::sys::x11

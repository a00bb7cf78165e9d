#include "x_display.h"

#include "quorvel/sys/screen_capture.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel::sys::x11 {
namespace {

// The first error of each trapped connection; Xlib's handler is one per process.
std::mutex trapped_mutex;
std::map<Display*, std::optional<std::string>>& trapped_locked() {
  static std::map<Display*, std::optional<std::string>> trapped;
  return trapped;
}

int record_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  const std::lock_guard lock(trapped_mutex);
  auto& trapped = trapped_locked();
  auto found = trapped.find(display);
  if (found != trapped.end() && !found->second) {
    found->second = fmt::format("{} (request {})", text, static_cast<int>(event->request_code));
  }
  return 0;
}

} // namespace

base::Result<DisplayPointer> open_display(const std::optional<std::string>& name) {
  static const bool threads = XInitThreads() != 0;
  (void)threads;
  static const auto handler = XSetErrorHandler(record_error);
  (void)handler;
  std::string chosen;
  if (name) {
    chosen = *name;
  } else if (const char* variable = std::getenv("DISPLAY")) {
    chosen = variable;
  }
  if (chosen.empty()) {
    return base::Error(std::string(NO_DISPLAY_TEXT));
  }
  Display* display = XOpenDisplay(chosen.c_str());
  if (display == nullptr) {
    return base::Error(fmt::format(fmt::runtime(DISPLAY_NOT_OPENED_TEXT), chosen));
  }
  return DisplayPointer(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  const std::lock_guard lock(trapped_mutex);
  trapped_locked()[display_] = std::nullopt;
}

ErrorTrap::~ErrorTrap() {
  const std::lock_guard lock(trapped_mutex);
  trapped_locked().erase(display_);
}

base::Result<void> ErrorTrap::finish() {
  XSync(display_, False);
  const std::lock_guard lock(trapped_mutex);
  auto& slot = trapped_locked()[display_];
  if (slot) {
    std::string text = std::move(*slot);
    slot.reset();
    return base::Error(std::move(text));
  }
  return {};
}

} // namespace quorvel::sys::x11

#pragma once
// A notification on the person's desktop, shown through the session's notification daemon
// (libnotify) from the desktop loop's thread: the app's name "Quorvel", the title as the
// summary, the body only when not empty, the hint desktop-entry "quorvel", the app's picture,
// and the default action, which the daemon reports when the person clicks the notification.

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view NOTIFICATION_APP_NAME = "Quorvel";
inline constexpr std::string_view NOTIFICATION_DESKTOP_ENTRY = "quorvel";
inline constexpr std::string_view DESKTOP_DID_NOT_SHOW_IT = "the desktop did not show it";

struct DesktopNotificationRequest {
  std::string title;
  // May be empty: a notification of one line.
  std::string body;
  std::filesystem::path picture;
  // Runs on the loop's thread when the person clicks the notification, perhaps long after it
  // was shown; any thread may be reached from it.
  std::function<void()> on_click;
  // Runs on the loop's thread once the daemon took the notification or refused it; a refusal
  // is DESKTOP_DID_NOT_SHOW_IT with the daemon's or the bus's error.
  std::function<void(base::Result<void>)> shown;
};

// Posts the notification to `loop` and returns at once.
void show_desktop_notification(DesktopLoop& loop, DesktopNotificationRequest request);

} // namespace quorvel::sys

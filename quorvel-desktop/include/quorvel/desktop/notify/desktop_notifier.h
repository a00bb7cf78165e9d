#pragma once
// The app's desktop notifications: the window thread asks for one and goes on drawing; the
// desktop loop (sys/desktop_loop.h) makes sure the app's picture exists and shows the
// notification. A click on it brings the Machines page: the App's callable sends the tray's
// "machines" action on its event channel and asks for a repaint.
//
//     window thread       notifier.notify_desktop(notice)        returns at once
//     desktop loop        the picture written once, the notification shown
//     later, a click      show_machines()                        on the desktop loop's thread

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NOTIFICATION_PICTURE_FILE = "notification.png";
inline constexpr std::string_view NO_NOTIFICATION = "no notification: {}";
inline constexpr std::string_view NO_LOCAL_DATA_FOLDER = "no local data directory";
inline constexpr std::string_view NOTIFY_LOG_TARGET = "quorvel::notify";

struct DesktopNotice {
  // The first line.
  std::string title;
  // The second line; may be empty.
  std::string body;
};

// `Quorvel/notification.png` in the user's data folder; none when there is no such folder.
std::optional<std::filesystem::path> notification_picture_path();

// Writes `png` to `path` (and its folders) when nothing is there; a file that is there, damaged
// or not, is left alone. Fails with "writing the icon" and the cause.
base::Result<void> write_notification_picture(const std::filesystem::path& path,
                                              base::ByteView png);

// What a failed notification does: one warning NO_NOTIFICATION with the chain, target
// NOTIFY_LOG_TARGET.
void log_notification_failure(const base::Error& failure);

class DesktopNotifier {
public:
  struct Setup {
    std::shared_ptr<sys::DesktopLoop> loop;
    // The app's picture as PNG bytes, the window's icon.
    base::Bytes picture;
    // Where the picture goes; none: notification_picture_path().
    std::optional<std::filesystem::path> picture_path;
    // The click on a notification; any thread.
    std::function<void()> show_machines;
    std::function<void(const base::Error&)> failed = log_notification_failure;
  };
  explicit DesktopNotifier(Setup setup);

  // Shows `notice`; returns at once. Each failure is reported once and never retried.
  void notify_desktop(DesktopNotice notice);

private:
  std::shared_ptr<const Setup> setup_;
};

} // namespace quorvel::desktop

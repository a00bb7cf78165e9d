#include "quorvel/desktop/notify/desktop_notifier.h"

#include "quorvel/sys/desktop_notification.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/log.h"

#include <system_error>
#include <utility>

namespace quorvel::desktop {

std::optional<std::filesystem::path> notification_picture_path() {
  std::optional<std::filesystem::path> data = sys::user_data_folder();
  if (!data) {
    return std::nullopt;
  }
  return *data / "Quorvel" / NOTIFICATION_PICTURE_FILE;
}

base::Result<void> write_notification_picture(const std::filesystem::path& path,
                                              base::ByteView png) {
  std::error_code looked;
  if (std::filesystem::symlink_status(path, looked).type() !=
      std::filesystem::file_type::not_found) {
    return base::ok();
  }
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto written = sys::create_and_write_file(path, png, sys::FileSecrecy::Plain); !written) {
    return std::move(written.error()).context("writing the icon");
  }
  return base::ok();
}

void log_notification_failure(const base::Error& failure) {
  static const base::log::Logger logger{std::string(NOTIFY_LOG_TARGET)};
  logger.warn(NO_NOTIFICATION, failure.chain_text());
}

DesktopNotifier::DesktopNotifier(Setup setup)
    : setup_(std::make_shared<const Setup>(std::move(setup))) {}

void DesktopNotifier::notify_desktop(DesktopNotice notice) {
  // The picture is written on the desktop loop too, so the window thread touches no file.
  setup_->loop->post([setup = setup_, notice = std::move(notice)]() mutable {
    std::optional<std::filesystem::path> picture =
        setup->picture_path ? setup->picture_path : notification_picture_path();
    if (!picture) {
      setup->failed(base::Error(std::string(NO_LOCAL_DATA_FOLDER), base::ErrorKind::NotFound));
      return;
    }
    if (auto written = write_notification_picture(*picture, setup->picture); !written) {
      setup->failed(written.error());
      return;
    }
    sys::DesktopNotificationRequest request;
    request.title = std::move(notice.title);
    request.body = std::move(notice.body);
    request.picture = *picture;
    request.on_click = setup->show_machines;
    request.shown = [setup](base::Result<void> shown) {
      if (!shown) {
        setup->failed(shown.error());
      }
    };
    sys::show_desktop_notification(*setup->loop, std::move(request));
  });
}

} // namespace quorvel::desktop

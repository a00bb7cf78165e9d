#pragma once
// The app's own update state, published in one cell: the window thread, the installer step
// and the task that answers other devices' upgrade questions read and change it.

#include "quorvel/desktop/updates/upgrade_messages.h"

#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::size_t STATUS_TEXT_LIMIT = 300;
inline constexpr std::string_view NOT_FROM_INSTALLER =
    "This copy did not come from a Quorvel installer.";

// `text` without characters below U+0020 and from U+007F to U+009F, cut before the first
// character that would take it past `limit` bytes.
std::string clean_status_text(std::string_view text, std::size_t limit);

// Any thread.
class AppUpdateStatus {
public:
  UpdateStatus get() const;
  void set(UpdateStatus status);
  // Looking, when the state is Ready, Newest or Failed; whether it became Looking.
  bool ask_to_update();
  // Failed with the cleaned text of `text`, at most STATUS_TEXT_LIMIT bytes.
  void fail(std::string_view text);

private:
  base::WatchValue<UpdateStatus> cell_{UpdateStatus{UpdateStatus::Ready{}}};
};

} // namespace quorvel::desktop

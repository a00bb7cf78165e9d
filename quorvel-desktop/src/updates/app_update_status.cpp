#include "quorvel/desktop/updates/app_update_status.h"

#include "quorvel/base/code_points.h"

#include <utility>

namespace quorvel::desktop {

std::string clean_status_text(std::string_view text, std::size_t limit) {
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = base::next_code_point(text, at);
    if (base::is_control(code)) {
      continue;
    }
    std::string character;
    base::append_code_point(character, code);
    if (clean.size() + character.size() > limit) {
      break;
    }
    clean += character;
  }
  return clean;
}

UpdateStatus AppUpdateStatus::get() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

void AppUpdateStatus::set(UpdateStatus status) {
  const std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

bool AppUpdateStatus::ask_to_update() {
  const std::lock_guard lock(mutex_);
  const bool idle = std::holds_alternative<UpdateStatus::Ready>(status_.value) ||
                    std::holds_alternative<UpdateStatus::Newest>(status_.value) ||
                    std::holds_alternative<UpdateStatus::Failed>(status_.value);
  if (idle) {
    status_.value = UpdateStatus::Looking{};
  }
  return idle;
}

void AppUpdateStatus::fail(std::string_view text) {
  set(UpdateStatus{UpdateStatus::Failed{clean_status_text(text, STATUS_TEXT_LIMIT)}});
}

} // namespace quorvel::desktop

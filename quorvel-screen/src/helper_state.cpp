#include "quorvel/screen/helper_state.h"

namespace quorvel::screen {

void NoticeSlot::store(std::string text, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  text_ = std::move(text);
  stored_at_ = now;
}

std::optional<std::string> NoticeSlot::current(Clock::time_point now,
                                               Clock::duration fresh_for) const {
  const std::lock_guard lock(mutex_);
  if (!text_ || now - stored_at_ >= fresh_for) {
    return std::nullopt;
  }
  return text_;
}

} // namespace quorvel::screen

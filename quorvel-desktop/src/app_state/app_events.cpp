#include "quorvel/desktop/app_state/app_events.h"

namespace quorvel::desktop {

void AppChannel::send(AppEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    events_.push_back(std::move(event));
  }
  if (wake_) {
    wake_();
  }
}

std::vector<AppEvent> AppChannel::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<AppEvent> events(std::make_move_iterator(events_.begin()),
                               std::make_move_iterator(events_.end()));
  events_.clear();
  return events;
}

void AppChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

} // namespace quorvel::desktop

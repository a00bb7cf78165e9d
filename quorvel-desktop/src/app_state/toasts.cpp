#include "quorvel/desktop/app_state/toasts.h"

#include <algorithm>

namespace quorvel::desktop {

void Toasts::push(std::string text, kit::Colour colour, std::chrono::seconds time,
                  std::chrono::steady_clock::time_point now) {
  std::erase_if(toasts_, [&](const Toast& toast) { return toast.text == text; });
  toasts_.push_back({std::move(text), now + time, colour});
  if (toasts_.size() > MOST_TOASTS) {
    toasts_.erase(toasts_.begin());
  }
}

void Toasts::expire(std::chrono::steady_clock::time_point now) {
  std::erase_if(toasts_, [&](const Toast& toast) { return toast.expires <= now; });
}

std::optional<std::chrono::steady_clock::duration>
Toasts::time_to_next_expiry(std::chrono::steady_clock::time_point now) const {
  if (toasts_.empty()) {
    return std::nullopt;
  }
  const auto first =
      std::min_element(toasts_.begin(), toasts_.end(),
                       [](const Toast& a, const Toast& b) { return a.expires < b.expires; });
  return std::max(first->expires - now, std::chrono::steady_clock::duration{});
}

kit::PushToast toast_pusher(Toasts& toasts) {
  return [&toasts](std::string text, kit::Colour colour, std::chrono::seconds seconds) {
    toasts.push(std::move(text), colour, seconds);
  };
}

} // namespace quorvel::desktop

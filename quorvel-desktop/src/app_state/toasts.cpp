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

} // namespace quorvel::desktop

#pragma once
// Short notes at the edge of the window: what a person's action came to, or a file the App
// could not read. Failures stay 9 seconds in red, successes 4 in green.

#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/kit/palette.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds FAILURE_TOAST_TIME{9};
inline constexpr std::chrono::seconds SUCCESS_TOAST_TIME{4};
inline constexpr std::size_t MOST_TOASTS = 4;

struct Toast {
  std::string text;
  std::chrono::steady_clock::time_point expires;
  kit::Colour colour;
};

class Toasts {
public:
  // Appends a toast that lasts `time` from `now`; one with the same text goes first, and of
  // more than MOST_TOASTS the oldest goes.
  void push(std::string text, kit::Colour colour, std::chrono::seconds time,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  void push_failure(std::string text) { push(std::move(text), kit::RED, FAILURE_TOAST_TIME); }
  void push_success(std::string text) { push(std::move(text), kit::GREEN, SUCCESS_TOAST_TIME); }
  // Drops the toasts that expired by `now`.
  void expire(std::chrono::steady_clock::time_point now);
  // How long until the first of them expires (zero when one is due); none without toasts. The
  // frame asks to be drawn again then, so an expiry shows without input.
  std::optional<std::chrono::steady_clock::duration>
  time_to_next_expiry(std::chrono::steady_clock::time_point now) const;
  const std::vector<Toast>& shown() const { return toasts_; }

private:
  std::vector<Toast> toasts_;
};

// The kit's way of showing a toast, into `toasts`, which must outlive it.
kit::PushToast toast_pusher(Toasts& toasts);

} // namespace quorvel::desktop

#include "quorvel/screen/picture_pacing.h"

#include <algorithm>

namespace quorvel::screen {
namespace {

using namespace std::chrono_literals;

constexpr PacingClock::duration BASE_CREEP = 200us;
constexpr PacingClock::duration RAISE_BELOW = 40ms;
constexpr PacingClock::duration LOWER_ABOVE = 120ms;
constexpr int RAISE_STEP = 2;
constexpr int LOWER_STEP = 8;

} // namespace

std::uint64_t PicturePacing::on_sent(PacingClock::time_point now) {
  ++last_number_;
  in_flight_.push_back({last_number_, now});
  return last_number_;
}

void PicturePacing::on_seen(std::uint64_t seen, PacingClock::time_point now) {
  while (!in_flight_.empty() && in_flight_.front().number <= seen) {
    const PacingClock::duration delay = now - in_flight_.front().sent_at;
    in_flight_.pop_front();
    delay_base_ = delay_base_ ? std::min(*delay_base_ + BASE_CREEP, delay) : delay;
    const PacingClock::duration excess = delay - *delay_base_;
    if (excess < RAISE_BELOW) {
      quality_ = std::min(quality_ + RAISE_STEP, MAX_QUALITY);
    } else if (excess > LOWER_ABOVE) {
      quality_ = std::max(quality_ - LOWER_STEP, MIN_QUALITY);
    }
  }
}

} // namespace quorvel::screen

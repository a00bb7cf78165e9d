#pragma once
// How fast and how well the screen is sent: pictures in flight until the viewer acknowledges
// them, and the JPEG quality following the delay of those acknowledgements.
//
// The delay base follows the fastest acknowledgement seen, creeping up by 200 microseconds a
// sample so that a lasting change of the path is taken in. Each sample's excess over the
// base moves the quality: below 40 ms up by 2 (to at most 85), above 120 ms down by 8 (to at
// least 35). The decisions take `now` as an argument and do no I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace quorvel::screen {

using PacingClock = std::chrono::steady_clock;

inline constexpr int START_QUALITY = 70;
inline constexpr int MAX_QUALITY = 85;
inline constexpr int MIN_QUALITY = 35;
// Pictures that may wait for their acknowledgement at once.
inline constexpr std::uint64_t MAX_UNACKNOWLEDGED = 2;

class PicturePacing {
public:
  int quality() const { return quality_; }
  std::uint64_t last_number() const { return last_number_; }
  bool has_in_flight() const { return !in_flight_.empty(); }

  // The number of the next picture, which is then in flight since `now`.
  std::uint64_t on_sent(PacingClock::time_point now);

  // Takes every picture in flight numbered `seen` or lower as acknowledged at `now` and
  // adapts the quality to each one's delay.
  void on_seen(std::uint64_t seen, PacingClock::time_point now);

  // Whether another picture may be sent while the viewer has acknowledged up to `seen`.
  bool may_send(std::uint64_t seen) const { return last_number_ <= seen + MAX_UNACKNOWLEDGED - 1; }

private:
  struct InFlight {
    std::uint64_t number = 0;
    PacingClock::time_point sent_at;
  };

  int quality_ = START_QUALITY;
  std::uint64_t last_number_ = 0;
  std::deque<InFlight> in_flight_;
  std::optional<PacingClock::duration> delay_base_;
};

} // namespace quorvel::screen

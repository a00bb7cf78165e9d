#pragma once
// How the control-plane link paces itself: it comes back quickly after a short break, backs
// off from an unreachable control plane, and notices that the computer slept, since a computer
// that wakes has lost its connections while its timers believe that hardly any time passed.
//
// A sleep shows as the wall clock running ahead of the monotonic clock, which stands still
// while the machine sleeps. Everything here is a plain function of the link's counters and the
// clock, so that tests drive it with a clock whose two readings move apart.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::agent {

// A wall-clock gap larger than expected by more than this is a sleep.
inline constexpr std::chrono::seconds SLEEP_MARGIN{30};
// The time limit of an attempt during an outage, and before the first connection or after
// LONG_LIMIT_AFTER_FAILURES failures in a row.
inline constexpr std::chrono::seconds SHORT_CONNECT_LIMIT{6};
inline constexpr std::chrono::seconds LONG_CONNECT_LIMIT{30};
inline constexpr std::uint32_t LONG_LIMIT_AFTER_FAILURES = 10;
// The pause between attempts: the base doubles from BACKOFF_BASE at most BACKOFF_DOUBLINGS
// times, up to BACKOFF_MAX, and is scaled by a random factor from 0.5 to 1.
inline constexpr std::chrono::milliseconds BACKOFF_BASE{250};
inline constexpr std::uint32_t BACKOFF_DOUBLINGS = 8;
inline constexpr std::chrono::seconds BACKOFF_MAX{5};
// The least time between two notices to the node that the network may have changed.
inline constexpr std::chrono::seconds NETWORK_NOTICE_SPACING{30};
// How often a watching link looks at its addresses and at the clocks.
inline constexpr std::chrono::seconds WATCH_TICK{5};

// "{}" is the failure with its causes.
inline constexpr std::string_view CANNOT_REACH_CONTROL = "cannot reach the control plane: {}";
inline constexpr std::string_view CANNOT_REACH_CONTROL_YET =
    "cannot reach the control plane yet (asleep or no network): {}";

// The wall-clock and monotonic readings of the last check.
class SleepDetector {
public:
  // Takes its first readings from `clock`, which must outlive the detector.
  explicit SleepDetector(const base::Clock& clock);

  // Takes new readings.
  void reset();
  // Whether the machine slept since the last readings: the wall clock moved more than
  // SLEEP_MARGIN past both the monotonic clock and `expected`. A wall clock set back is no
  // sleep. Takes new readings whatever the answer.
  bool check(base::Clock::duration expected);

private:
  const base::Clock* clock_;
  std::chrono::system_clock::time_point wall_;
  base::Clock::time_point mono_;
};

// LONG_CONNECT_LIMIT before the link was ever up (`outage_since` none) and from the tenth
// failure in a row; SHORT_CONNECT_LIMIT otherwise.
base::Clock::duration connect_time_limit(std::uint32_t attempt,
                                         std::optional<base::Clock::time_point> outage_since);

// The pause for `n` failures before the last: BACKOFF_BASE × 2^min(n, 8), at most BACKOFF_MAX,
// times 0.5 + 0.5 × x with `x` held within 0 and 1.
base::Clock::duration backoff_delay(std::uint32_t n, double x);

// The pause after `attempt` failures in a row (0 after a lost watch), with a random factor.
base::Clock::duration link_pause(std::uint32_t attempt);

// The link's pacing counters, kept across its connections.
struct LinkPacing {
  explicit LinkPacing(const base::Clock& clock) : sleep(clock) {}

  // Failed attempts in a row, saturating.
  std::uint32_t attempt = 0;
  // When the link was last lost; none while it is up or before it was ever up.
  std::optional<base::Clock::time_point> outage_since;
  // When the node was last told that the network may have changed.
  std::optional<base::Clock::time_point> last_network_notice;
  // Connect again at once, without a pause: the computer was asleep.
  bool skip_delay = false;
  SleepDetector sleep;
};

// Counts a failed attempt whose time limit was `limit` and logs it (target quorveld::control):
// a warning for the first of a row, an info line instead when the computer was asleep or
// `has_no_network` says so, a debug line with the field `attempt` for the later ones. A sleep
// starts the count again and sets `skip_delay`.
void count_failure(LinkPacing& pacing, const base::Clock& clock, const base::Error& error,
                   const std::function<bool()>& has_no_network, base::Clock::duration limit);

// Whether the node should be told now that the network may have changed: always after a
// sleep (`skip_delay`), else at most once per NETWORK_NOTICE_SPACING, recording the time.
bool should_notice_network_change(LinkPacing& pacing, const base::Clock& clock);

} // namespace quorvel::agent

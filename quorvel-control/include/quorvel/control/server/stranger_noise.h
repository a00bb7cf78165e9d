#pragma once
// What strangers make the control plane log. Each such event is written at debug level and
// counted; at most once a minute one INFO line says how many there were since the last such
// line, so that a crowd of strangers cannot fill the disk with lines of their own.

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel::control {

inline constexpr std::chrono::seconds STRANGER_SUMMARY_PERIOD{60};
// Info event; "{}" is the count. Field `since_secs`: how long the count ran.
inline constexpr std::string_view STRANGER_EVENTS_SUMMARY =
    "{} failed request(s) or stream(s) of strangers since the last count (each at debug level)";

class StrangerNoise {
public:
  // What a count gives when a summary is due.
  struct Summary {
    std::uint64_t count = 0;
    base::Clock::duration since{};
  };

  // Counts one event at `now`. When STRANGER_SUMMARY_PERIOD has passed since the count began,
  // returns what it holds (this event included) and begins the next.
  std::optional<Summary> count(base::Clock::time_point now);

private:
  std::mutex mu_;
  // Guarded by mu_.
  std::uint64_t counted_ = 0;
  std::optional<base::Clock::time_point> began_;
};

// Writes `text`, an event a stranger caused, at debug level on `logger`, counts it on `noise`
// at `now` and writes the summary STRANGER_EVENTS_SUMMARY when one is due.
void log_stranger_event(StrangerNoise& noise, base::Clock::time_point now,
                        const base::log::Logger& logger, std::string_view text);

} // namespace quorvel::control

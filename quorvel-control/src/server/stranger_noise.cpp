/*
 * Counts events under a mutex and reports them as an occasional info summary, while each event's
 * text is logged at debug level.
 */
#include "quorvel/control/server/stranger_noise.h"

#include <utility>

namespace quorvel::control {

std::optional<StrangerNoise::Summary> StrangerNoise::count(base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!began_) {
    began_ = now;
  }
  ++counted_;
  if (now - *began_ < STRANGER_SUMMARY_PERIOD) {
    return std::nullopt;
  }
  // The event that ends the period is already counted here. No timer runs, so a quiet spell is
  // summed up only when the next event arrives.
  const Summary summary{std::exchange(counted_, 0), now - *began_};
  began_ = now;
  return summary;
}

void log_stranger_event(StrangerNoise& noise, base::Clock::time_point now,
                        const base::log::Logger& logger, std::string_view text) {
  logger.debug("{}", text);
  if (std::optional<StrangerNoise::Summary> summary = noise.count(now)) {
    base::log::Logger(logger.target())
        .with("since_secs",
              std::chrono::duration_cast<std::chrono::seconds>(summary->since).count())
        .info(STRANGER_EVENTS_SUMMARY, summary->count);
  }
}

} // namespace quorvel::control

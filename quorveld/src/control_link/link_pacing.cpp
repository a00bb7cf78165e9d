#include "quorvel/agent/control_link/link_pacing.h"

#include "control_log.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/log.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quorvel::agent {
namespace {

// `gap` > `base` + SLEEP_MARGIN without overflowing the sum.
bool exceeds_by_margin(std::chrono::nanoseconds gap, std::chrono::nanoseconds base) {
  const std::chrono::nanoseconds margin = SLEEP_MARGIN;
  if (gap <= margin) {
    return false;
  }
  return gap - margin > base;
}

} // namespace

SleepDetector::SleepDetector(const base::Clock& clock)
    : clock_(&clock), wall_(clock.wall_now()), mono_(clock.now()) {}

void SleepDetector::reset() {
  wall_ = clock_->wall_now();
  mono_ = clock_->now();
}

bool SleepDetector::check(base::Clock::duration expected) {
  const std::chrono::system_clock::time_point wall = clock_->wall_now();
  const base::Clock::time_point mono = clock_->now();
  bool asleep = false;
  if (wall >= wall_) {
    const auto wall_gap = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wall_);
    const auto mono_gap = mono > mono_
                              ? std::chrono::duration_cast<std::chrono::nanoseconds>(mono - mono_)
                              : std::chrono::nanoseconds{0};
    asleep =
        exceeds_by_margin(wall_gap, mono_gap) ||
        exceeds_by_margin(wall_gap, std::chrono::duration_cast<std::chrono::nanoseconds>(expected));
  }
  wall_ = wall;
  mono_ = mono;
  return asleep;
}

base::Clock::duration connect_time_limit(std::uint32_t attempt,
                                         std::optional<base::Clock::time_point> outage_since) {
  if (!outage_since || attempt >= LONG_LIMIT_AFTER_FAILURES) {
    return LONG_CONNECT_LIMIT;
  }
  return SHORT_CONNECT_LIMIT;
}

base::Clock::duration backoff_delay(std::uint32_t n, double x) {
  const auto doubled = BACKOFF_BASE * (1u << std::min(n, BACKOFF_DOUBLINGS));
  const auto base = std::min<std::chrono::nanoseconds>(doubled, BACKOFF_MAX);
  const double factor = 0.5 + 0.5 * std::clamp(x, 0.0, 1.0);
  return std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(base.count()) * factor));
}

base::Clock::duration link_pause(std::uint32_t attempt) {
  std::array<std::uint8_t, 2> random{};
  crypto::random_bytes(random);
  const auto r = static_cast<std::uint16_t>(random[0] | (random[1] << 8));
  return backoff_delay(attempt == 0 ? 0 : attempt - 1, static_cast<double>(r) / 65536.0);
}

void count_failure(LinkPacing& pacing, const base::Clock& clock, const base::Error& error,
                   const std::function<bool()>& has_no_network, base::Clock::duration limit) {
  const bool asleep = pacing.sleep.check(limit);
  pacing.skip_delay = asleep;
  bool quiet = false;
  if (asleep) {
    pacing.attempt = 0;
    pacing.last_network_notice.reset();
    if (!pacing.outage_since) {
      pacing.outage_since = clock.now();
    }
    quiet = true;
  } else {
    quiet = has_no_network();
  }
  const bool first = pacing.attempt == 0;
  if (pacing.attempt < std::numeric_limits<std::uint32_t>::max()) {
    ++pacing.attempt;
  }
  if (!first) {
    detail::control_logger().with("attempt", pacing.attempt).debug(CANNOT_REACH_CONTROL, error);
  } else if (quiet) {
    detail::control_logger().info(CANNOT_REACH_CONTROL_YET, error);
  } else {
    detail::control_logger().warn(CANNOT_REACH_CONTROL, error);
  }
}

bool should_notice_network_change(LinkPacing& pacing, const base::Clock& clock) {
  if (pacing.skip_delay) {
    return true;
  }
  const base::Clock::time_point now = clock.now();
  if (pacing.last_network_notice && now - *pacing.last_network_notice < NETWORK_NOTICE_SPACING) {
    return false;
  }
  pacing.last_network_notice = now;
  return true;
}

} // namespace quorvel::agent

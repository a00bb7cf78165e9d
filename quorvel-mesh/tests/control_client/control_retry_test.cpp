/*
 * Pins how long the control client waits before trying again: a retry delay scaled by jitter, the
 * range of the jitter drawn for it, and a separate back-off for watches that depends only on the
 * number of failures.
 */
#include "quorvel/mesh/control_client/control_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

// The delay is 250 ms doubled per index, capped at 5 s, then multiplied by a factor from 0.5 to 1.
// Index 2 with jitter 0.5 gives 1 s times 0.75, or 750 ms. The cap comes before the jitter: index
// 5 with jitter 0 gives 2.5 s, not 4 s.
TEST(ControlRetryDelay, GrowsFromAQuarterSecondToFiveSecondsAndJitterTakesUpToHalf) {
  struct Case {
    std::uint32_t index;
    double jitter;
    std::chrono::nanoseconds delay;
  };
  const Case cases[] = {
      {0, 1.0, 250ms},
      {0, 0.0, 125ms},
      {1, 1.0, 500ms},
      {2, 1.0, 1s},
      {3, 1.0, 2s},
      {4, 1.0, 4s},
      {4, 0.0, 2s},
      {5, 1.0, 5s},
      {5, 0.0, 2500ms},
      {9, 1.0, 5s},
      {UINT32_MAX, 1.0, 5s},
      // Out of range jitter is clamped.
      {0, 7.0, 250ms},
      {0, -3.0, 125ms},
      {2, 0.5, 750ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " jitter " << c.jitter);
    EXPECT_EQ(control_retry_delay(c.index, c.jitter), c.delay);
  }
}

TEST(ControlRetryJitter, StaysBelowOne) {
  for (int draw = 0; draw < 100; ++draw) {
    const double jitter = control_retry_jitter();
    EXPECT_GE(jitter, 0.0);
    EXPECT_LT(jitter, 1.0);
  }
}

// The largest index must give the longest wait; doubling without a bound would overflow.
TEST(ControlWatchBackOff, DoublesFromHalfASecondToEightThenWaitsAMinute) {
  const std::vector<std::pair<std::uint32_t, base::Clock::duration>> cases{
      {0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {8, 8s}, {9, 60s}, {UINT32_MAX, 60s}};
  for (const auto& [failures, wait] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(control_watch_backoff(failures), wait);
  }
}

} // namespace
} // namespace quorvel::mesh

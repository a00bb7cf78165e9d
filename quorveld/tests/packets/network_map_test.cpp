/*
 * Pins the pause that network_map_pause gives for a failure count, up to a huge one.
 */
#include "quorvel/agent/packets/network_map.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

TEST(NetworkMapPause, DoublesFromHalfASecondToEightThenWaitsAMinuteFromTheTenthFailure) {
  const std::vector<std::pair<std::uint32_t, base::Clock::duration>> cases = {
      {0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {8, 8s}, {9, 60s}, {4'000'000'000U, 60s}};
  // Counts 4 and 8 both give 8s, so doubling stops there; count 9 jumps to 60s.
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(network_map_pause(failures), pause) << failures;
  }
}

} // namespace
} // namespace quorvel::agent

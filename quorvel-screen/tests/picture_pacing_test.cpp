#include "quorvel/screen/picture_pacing.h"

#include <gtest/gtest.h>

namespace quorvel::screen {
namespace {

using namespace std::chrono_literals;

TEST(PicturePacing, QuickAcknowledgementsRaiseTheQualityToItsTop) {
  PicturePacing pacing;
  PacingClock::time_point now{};
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t number = pacing.on_sent(now);
    now += 10ms;
    pacing.on_seen(number, now);
  }
  EXPECT_EQ(pacing.quality(), MAX_QUALITY);
  EXPECT_FALSE(pacing.has_in_flight());
}

TEST(PicturePacing, SlowAcknowledgementsLowerTheQualityToItsBottom) {
  PicturePacing pacing;
  PacingClock::time_point now{};
  // The fastest acknowledgement sets the base: the first sample is the base itself.
  const std::uint64_t first = pacing.on_sent(now);
  now += 10ms;
  pacing.on_seen(first, now);
  EXPECT_EQ(pacing.quality(), START_QUALITY + 2);
  const int expected[] = {64, 56, 48, 40, 35, 35};
  for (int want : expected) {
    const std::uint64_t number = pacing.on_sent(now);
    now += 210ms;
    pacing.on_seen(number, now);
    EXPECT_EQ(pacing.quality(), want);
  }
}

TEST(PicturePacing, DelaysBetweenTheLimitsKeepTheQuality) {
  PicturePacing pacing;
  PacingClock::time_point now{};
  const std::uint64_t first = pacing.on_sent(now);
  pacing.on_seen(first, now + 5ms);
  const int after_first = pacing.quality();
  const std::uint64_t second = pacing.on_sent(now);
  pacing.on_seen(second, now + 5ms + 80ms);
  EXPECT_EQ(pacing.quality(), after_first);
}

TEST(PicturePacing, AtMostTwoPicturesWaitForTheirAcknowledgement) {
  PicturePacing pacing;
  const PacingClock::time_point now{};
  EXPECT_TRUE(pacing.may_send(0));
  EXPECT_EQ(pacing.on_sent(now), 1u);
  EXPECT_TRUE(pacing.may_send(0));
  EXPECT_EQ(pacing.on_sent(now), 2u);
  EXPECT_FALSE(pacing.may_send(0));
  // An acknowledgement of the second takes both out of flight.
  pacing.on_seen(2, now + 1ms);
  EXPECT_FALSE(pacing.has_in_flight());
  EXPECT_TRUE(pacing.may_send(2));
  // A Seen of a number not yet sent takes what is in flight and no more.
  EXPECT_EQ(pacing.on_sent(now), 3u);
  pacing.on_seen(1, now);
  EXPECT_TRUE(pacing.has_in_flight());
}

} // namespace
} // namespace quorvel::screen

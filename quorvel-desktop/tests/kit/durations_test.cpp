/*
 * Checks the two conversions between durations and text: describe_time_left turns a moment into
 * words, and parse_day_count turns typed days into seconds or a refusal. Both are driven by tables
 * whose rows sit on each side of a limit, so a shifted threshold or a changed rounding fails at a
 * named row.
 */
#include "quorvel/desktop/kit/durations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop::kit {
namespace {

TEST(Durations, TimeLeftIsCutDownToWholeMinutesHoursAndDays) {
  // Passing a fixed present makes the results independent of the clock.
  constexpr std::uint64_t NOW = 1'700'000'000'000;
  struct Case {
    std::uint64_t left_ms;
    const char* want;
  };
  // Minutes are used up to two hours and hours up to two days, so "1 minute" is the only singular.
  // Nothing is rounded up: 7'199'999 ms is just short of 120 minutes and reads as 119.
  const Case cases[] = {
      {0, "less than a minute"}, {59'999, "less than a minute"},
      {60'000, "1 minute"},      {119'999, "1 minute"},
      {120'000, "2 minutes"},    {7'199'999, "119 minutes"},
      {7'200'000, "2 hours"},    {172'799'999, "47 hours"},
      {172'800'000, "2 days"},   {30 * 86'400'000ull + 5, "30 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_ms);
    EXPECT_EQ(describe_time_left(NOW + c.left_ms, NOW), c.want);
  }
  // A moment that has passed, and one far past: nothing wraps round to a long time.
  EXPECT_EQ(describe_time_left(NOW - 1, NOW), "less than a minute");
  EXPECT_EQ(describe_time_left(0, NOW), "less than a minute");
  // From the system clock: a moment long gone, and one three days ahead of it.
  EXPECT_EQ(describe_time_left(1), "less than a minute");
  const auto clock_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The extra minute covers the time between reading the clock and the call. Without it slightly
  // less than three days would be left, which is cut down to "2 days".
  EXPECT_EQ(describe_time_left(clock_ms + 3 * 86'400'000ull + 60'000), "3 days");
}

TEST(Durations, DayCountsAreReadAsWholeNumbersOfSeconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> secs;
    const char* refusal;
  };
  // A day is 86'400 seconds, so 213503982334601 is the largest count whose seconds fit in 64 bits,
  // and one more is "too long". 18446744073709551615 still fits as a number and gets that refusal
  // too, but one above it cannot be read as a number at all and gets the other text.
  const Case cases[] = {
      {" 30 ", 2'592'000, ""},
      {"30", 2'592'000, ""},
      {"+7", 604'800, ""},
      {"0", 0, ""},
      {"\t2\n", 172'800, ""},
      {"007", 604'800, ""},
      {"", std::nullopt, "enter a number of days"},
      {"   ", std::nullopt, "enter a number of days"},
      {"+", std::nullopt, "enter a number of days"},
      {"-", std::nullopt, "enter a number of days"},
      {"-3", std::nullopt, "enter a number of days"},
      {"++3", std::nullopt, "enter a number of days"},
      {"3.5", std::nullopt, "enter a number of days"},
      {"two", std::nullopt, "enter a number of days"},
      {"3 days", std::nullopt, "enter a number of days"},
      {"1 2", std::nullopt, "enter a number of days"},
      // Arabic-Indic three, full-width seven, Devanagari five.
      {"\u0663", std::nullopt, "enter a number of days"},
      {"\uFF17", std::nullopt, "enter a number of days"},
      {"1\u096B", std::nullopt, "enter a number of days"},
      {"18446744073709551616", std::nullopt, "enter a number of days"},
      {"99999999999999999999999", std::nullopt, "enter a number of days"},
      {"213503982334602", std::nullopt, "that is too long"},
      {"18446744073709551615", std::nullopt, "that is too long"},
      {"213503982334601", 213'503'982'334'601ull * 86'400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto secs = parse_day_count(c.text);
    // Tests whether a value is present, not whether it is zero, so the row "0" counts as accepted.
    if (c.secs) {
      ASSERT_TRUE(secs) << secs.error().chain_text();
      EXPECT_EQ(*secs, *c.secs);
    } else {
      ASSERT_FALSE(secs);
      EXPECT_EQ(secs.error().chain_text(), c.refusal);
      // Both refusals have the same kind, so only the text tells them apart.
      EXPECT_EQ(secs.error().kind(), base::ErrorKind::InvalidInput);
    }
  }
}

} // namespace
} // namespace quorvel::desktop::kit

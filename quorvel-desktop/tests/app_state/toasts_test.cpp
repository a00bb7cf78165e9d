/*
 * Checks the list of toasts with times passed in by hand, so no test waits: push adds or renews a
 * toast, expire drops those that are due, and time_to_next_expiry tells how long the next one
 * still has.
 */
#include "quorvel/desktop/app_state/toasts.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> texts(const Toasts& toasts) {
  std::vector<std::string> shown;
  for (const Toast& toast : toasts.shown()) {
    shown.push_back(toast.text);
  }
  return shown;
}

TEST(Toasts, TheNewestFourStayAndARepeatedTextMovesToTheEnd) {
  Toasts toasts;
  const Clock::time_point now = Clock::now();
  for (const char* text : {"one", "two", "three", "four", "five"}) {
    toasts.push(text, kit::GREEN, SUCCESS_TOAST_TIME, now);
  }
  EXPECT_EQ(texts(toasts), (std::vector<std::string>{"two", "three", "four", "five"}));

  toasts.push("three", kit::RED, FAILURE_TOAST_TIME, now + 2s);
  EXPECT_EQ(texts(toasts), (std::vector<std::string>{"two", "four", "five", "three"}));
  // The repeat renews the whole toast: 2 s plus the 9 s of a failure make 11 s, and the colour is
  // the new one.
  EXPECT_EQ(toasts.shown().back().expires, now + 11s);
  EXPECT_EQ(toasts.shown().back().colour, kit::RED);
}

TEST(Toasts, EachGoesAtItsOwnTimeAndTheFrameKnowsWhenTheNextGoes) {
  Toasts toasts;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(toasts.time_to_next_expiry(now), std::nullopt);
  toasts.push("Could not save your settings", kit::RED, FAILURE_TOAST_TIME, now);
  toasts.push("Device ID copied", kit::GREEN, SUCCESS_TOAST_TIME, now + 3s);
  // The success was pushed later but goes first: it ends at 3 + 4 = 7 s, the failure at 9 s.
  EXPECT_EQ(toasts.time_to_next_expiry(now + 3s), Clock::duration(4s));

  // A toast whose time is up at this very instant goes.
  toasts.expire(now + 7s);
  EXPECT_EQ(texts(toasts), std::vector<std::string>{"Could not save your settings"});
  EXPECT_EQ(toasts.time_to_next_expiry(now + 7s), Clock::duration(2s));
  // Past the end at 9 s the wait is zero, not negative.
  EXPECT_EQ(toasts.time_to_next_expiry(now + 20s), Clock::duration(0s));
  toasts.expire(now + 9s);
  EXPECT_TRUE(toasts.shown().empty());
}

} // namespace
} // namespace quorvel::desktop

/*
 * Checks how the link paces its connection attempts: noticing that the computer slept, choosing
 * the time limit and pause of an attempt, counting failures and spacing network notices. Most
 * tests drive a clock whose two readings they move by hand, so hours pass without waiting.
 * Failures, pauses and notices meet in one pacing state, whose attempt count, outage time and skip
 * flag steer the next decision. One test uses the real clocks instead, in a second process.
 */
#include "quorvel/agent/control_link/link_pacing.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

// A clock whose wall-clock and monotonic readings a test moves apart, as a sleep does.
class TwoClocks final : public base::Clock {
public:
  time_point now() const override { return mono_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  // The interface demands this method, but nothing here waits on the clock, so it reports an error
  // at once.
  boost::asio::awaitable<base::Result<void>> wait_until(time_point) override {
    co_return base::Error("not used", base::ErrorKind::Other);
  }

  void run(duration both) {
    mono_ += both;
    wall_ += both;
  }
  // The machine sleeps: only the wall clock moves.
  void sleep(duration wall) { wall_ += wall; }

private:
  // The two readings start far apart, so code that mixed them up would show. Both starts also
  // leave room to move back: an hour less is still well above zero.
  time_point mono_ = time_point(1000h);
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(490'000h);
};

// The cases fit one rule: it was a sleep when the wall clock moved more than 30 s beyond the
// expected time. With 5 s expected, 5 s of running and 30 s of sleep are 35 s, exactly the margin
// and no sleep; one nanosecond more is one. A tick 34 s late is only 29 s over.
TEST(SleepDetector, WallClockAheadByMoreThanTheMarginIsASleep) {
  struct Case {
    const char* name;
    base::Clock::duration run;
    base::Clock::duration sleep;
    base::Clock::duration expected;
    bool asleep;
  };
  const Case cases[] = {
      {"a tick on time", 5s, 0s, 5s, false},
      {"exactly the margin ahead", 5s, 30s, 5s, false},
      {"a nanosecond more", 5s, 30s + 1ns, 5s, true},
      {"a late tick within the margin", 34s, 0s, 5s, false},
      // Both clocks moved alike, but far beyond what was expected.
      {"a tick far later than expected", 35s + 1ns, 0s, 5s, true},
      {"an attempt within its limit", 6s, 29s, 6s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoClocks clock;
    // The detector takes its first readings when it is built, so it must exist before the clock
    // moves.
    SleepDetector detector(clock);
    clock.run(c.run);
    clock.sleep(c.sleep);
    EXPECT_EQ(detector.check(c.expected), c.asleep);
    // Every check takes new readings: the next one starts from here.
    clock.run(1s);
    // In the case one nanosecond past the margin, readings kept from the start would now give 31 s
    // too much and report the same sleep twice.
    EXPECT_FALSE(detector.check(5s));
  }
}

TEST(SleepDetector, ClockSetBackIsNoSleepAndMovesTheReference) {
  TwoClocks clock;
  SleepDetector detector(clock);
  clock.sleep(-1h);
  // The hour backwards is no sleep but becomes the new reference. Against the old one, the 40 s
  // that follow would still leave the wall clock far behind and hide the sleep; against the new
  // one they are 35 s more than expected.
  EXPECT_FALSE(detector.check(5s));
  clock.sleep(40s);
  EXPECT_TRUE(detector.check(5s));
  clock.sleep(40s);
  // The reset takes new readings without judging them, so the 40 s before it are forgotten.
  detector.reset();
  EXPECT_FALSE(detector.check(5s));
}

// Under faketime the wall clock runs 3600 times as fast as the real, monotonic one, as it seems
// to a program whose computer slept. The test runs itself again there.
TEST(SleepDetector, RealClocksThatDriftApartShowASleep) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "libfaketime frees memory that AddressSanitizer does not let it free";
#endif
#endif
  // The variable marks the inner run. Without it the test only starts itself again and returns;
  // without this check each run would start another, with no end.
  if (std::getenv("QUORVEL_UNDER_FAKETIME") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Leaving the monotonic clock real is what makes the two drift apart. The filter restricts the
    // inner run to this one test.
    const std::string command = "QUORVEL_UNDER_FAKETIME=1 FAKETIME_DONT_FAKE_MONOTONIC=1 "
                                "faketime -f '+0 x3600' '" +
                                self + "' --gtest_filter=SleepDetector.RealClocksThatDriftApart*";
    // The inner run's failure arrives as a nonzero exit status, and so does a faketime that cannot
    // be started.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  SleepDetector detector(base::SystemClock::instance());
  // 50 ms of the monotonic clock are three minutes of the wall clock here.
  const auto until = std::chrono::steady_clock::now() + 50ms;
  // The loop is timed on the steady clock, so the wait lasts its 50 ms however long the single
  // sleeps turn out.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(detector.check(WATCH_TICK));
}

// An empty outage time stands for a link that has never been connected, which gets the long limit
// at any count. After a lost connection the limit is short for counts 0 to 9 and long from 10 on.
TEST(LinkPacing, ConnectLimitIsLongBeforeTheFirstConnectionAndFromTheTenthFailure) {
  const base::Clock::time_point lost = base::Clock::time_point(1h);
  EXPECT_EQ(connect_time_limit(0, std::nullopt), LONG_CONNECT_LIMIT);
  EXPECT_EQ(connect_time_limit(3, std::nullopt), LONG_CONNECT_LIMIT);
  EXPECT_EQ(connect_time_limit(0, lost), SHORT_CONNECT_LIMIT);
  EXPECT_EQ(connect_time_limit(9, lost), SHORT_CONNECT_LIMIT);
  EXPECT_EQ(connect_time_limit(10, lost), LONG_CONNECT_LIMIT);
}

// The step is 250 ms doubled n times and capped at 5 s, then multiplied by a factor running from
// 0.5 at x = 0 to 1 at x = 1. For n = 2 and x = 0.5 that is 1 s times 0.75, or 750 ms. The cap
// comes before the factor: n = 5 would be 8 s, becomes 5 s, and x = 0 halves it to 2500 ms. An x
// outside 0 to 1 is clamped.
TEST(LinkPacing, BackoffDoublesToFiveSecondsWithAFactorFromHalfToOne) {
  struct Case {
    std::uint32_t n;
    double x;
    base::Clock::duration want;
  };
  const Case cases[] = {
      {0, 0.0, 125ms}, {0, 1.0, 250ms}, {1, 0.0, 250ms},  {2, 0.5, 750ms},
      {3, 1.0, 2s},    {4, 0.0, 2s},    {5, 0.0, 2500ms}, {5, 1.0, 5s},
      {8, 1.0, 5s},    {40, 1.0, 5s},   {0, -3.0, 125ms}, {0, 7.0, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " x=" << c.x);
    EXPECT_EQ(backoff_delay(c.n, c.x), c.want);
  }
  // The pause after a lost watch and after the first failure are of the first step.
  for (std::uint32_t attempt : {0u, 1u}) {
    for (int draw = 0; draw < 50; ++draw) {
      const base::Clock::duration pause = link_pause(attempt);
      EXPECT_GE(pause, 125ms);
      EXPECT_LE(pause, 250ms);
    }
  }
  for (int draw = 0; draw < 50; ++draw) {
    // Even the largest count must stay under the cap, so the doubling may not overflow.
    EXPECT_LE(link_pause(std::numeric_limits<std::uint32_t>::max()), 5s);
  }
}

// Drives the failure counter through single attempts and reads the outcome from the log and from
// the pacing state, which carries over from one attempt to the next within a test.
class CountFailureTest : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    // Later failures are logged at debug level, which the plain error level would swallow.
    base::log::set_filter(*base::log::Filter::parse("error,quorveld::control=debug"));
  }
  void TearDown() override { base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"}); }

  // Fails one attempt that took `took` and returns what was logged.
  std::string fail(base::Clock::duration took, base::Clock::duration asleep = 0s) {
    // Read before the failure is counted, since counting changes the attempt number that the limit
    // depends on.
    const base::Clock::duration limit = connect_time_limit(pacing_.attempt, pacing_.outage_since);
    // Starts the measurement at the beginning of this attempt, so time from earlier ones is not
    // taken for a sleep.
    pacing_.sleep.reset();
    clock_.run(took);
    clock_.sleep(asleep);
    ::testing::internal::CaptureStderr();
    count_failure(pacing_, clock_, base::Error("no route"), [this] { return no_network_; }, limit);
    return ::testing::internal::GetCapturedStderr();
  }

  TwoClocks clock_;
  // Built from the clock, so it must stay declared after it.
  LinkPacing pacing_{clock_};
  bool no_network_ = false;
};

TEST_F(CountFailureTest, FirstFailureWarnsLaterOnesAreDebugWithTheirNumber) {
  // With an outage time set, the long limit checked at the end can only come from the tenth
  // failure; without one it would apply from the start.
  pacing_.outage_since = clock_.now();
  EXPECT_NE(fail(1s).find("WARN quorveld::control: cannot reach the control plane: no route"),
            std::string::npos);
  for (std::uint32_t want = 2; want <= 10; ++want) {
    const std::string log = fail(1s);
    EXPECT_NE(log.find("DEBUG"), std::string::npos) << log;
    EXPECT_NE(log.find("attempt=" + std::to_string(want)), std::string::npos) << log;
  }
  EXPECT_EQ(pacing_.attempt, 10u);
  EXPECT_EQ(connect_time_limit(pacing_.attempt, pacing_.outage_since), LONG_CONNECT_LIMIT);
  EXPECT_FALSE(pacing_.skip_delay);
}

TEST_F(CountFailureTest, NoNetworkMakesTheFirstFailureQuiet) {
  no_network_ = true;
  const std::string log = fail(1s);
  EXPECT_NE(log.find("INFO quorveld::control: cannot reach the control plane yet (asleep or no "
                     "network): no route"),
            std::string::npos)
      << log;
}

TEST_F(CountFailureTest, SleepStartsTheCountAgainAndSkipsThePause) {
  for (int i = 0; i < 12; ++i) {
    fail(1s);
  }
  pacing_.last_network_notice = clock_.now();
  // The two hours of sleep far exceed the attempt's limit. The failure therefore counts as number
  // 1 instead of 13, is logged at info although a network is there, and clears the time of the
  // last notice.
  const std::string log = fail(2s, 2h);
  EXPECT_NE(log.find("INFO quorveld::control: cannot reach the control plane yet"),
            std::string::npos)
      << log;
  EXPECT_EQ(pacing_.attempt, 1u);
  EXPECT_TRUE(pacing_.skip_delay);
  EXPECT_FALSE(pacing_.last_network_notice);
  ASSERT_TRUE(pacing_.outage_since);
  // Thirteen counted failures would have meant the long limit; the new count brings back the short
  // one.
  EXPECT_EQ(connect_time_limit(pacing_.attempt, pacing_.outage_since), SHORT_CONNECT_LIMIT);
  // The next failure without a sleep is the second of a new row.
  EXPECT_NE(fail(1s).find("attempt=2"), std::string::npos);
  // The pause is skipped once only: a failure without a sleep clears the flag.
  EXPECT_FALSE(pacing_.skip_delay);
}

TEST(LinkPacing, NetworkNoticesAreSpacedUnlessTheComputerSlept) {
  TwoClocks clock;
  LinkPacing pacing(clock);
  EXPECT_TRUE(should_notice_network_change(pacing, clock));
  clock.run(29s);
  // A refused notice must not move the recorded time. If it did, the next one, a second later,
  // would be refused as well, though 30 s have passed since the first.
  EXPECT_FALSE(should_notice_network_change(pacing, clock));
  clock.run(1s);
  EXPECT_TRUE(should_notice_network_change(pacing, clock));
  // While the flag is set, notices pass without any spacing and leave the recorded time as it was.
  pacing.skip_delay = true;
  const auto recorded = pacing.last_network_notice;
  EXPECT_TRUE(should_notice_network_change(pacing, clock));
  EXPECT_TRUE(should_notice_network_change(pacing, clock));
  EXPECT_EQ(pacing.last_network_notice, recorded);
}

} // namespace
} // namespace quorvel::agent

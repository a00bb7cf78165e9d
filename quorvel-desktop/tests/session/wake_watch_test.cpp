#include "quorvel/desktop/session/network_session.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The manual clock, with a wall clock that a test moves on its own, as a sleeping computer's
// moves while its monotonic clock stands.
class JumpingClock final : public base::Clock {
public:
  time_point now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return inner_.wall_now() + wall_offset_;
  }
  asio::awaitable<base::Result<void>> wait_until(time_point deadline) override {
    if (waits_fail) {
      return failed_wait();
    }
    return inner_.wait_until(deadline);
  }
  // Every wait fails from now on, as waits do while the runtime stops.
  bool waits_fail = false;
  // One sleep of the wake watch, across which the wall clock moves `wall` in all.
  void sleep_with_wall(std::chrono::nanoseconds wall) {
    wall_offset_ +=
        std::chrono::duration_cast<std::chrono::system_clock::duration>(wall - WAKE_CHECK_INTERVAL);
    inner_.advance(WAKE_CHECK_INTERVAL);
  }

private:
  static asio::awaitable<base::Result<void>> failed_wait() {
    co_return base::Error("the runtime stops", base::ErrorKind::Cancelled);
  }
  base::ManualClock inner_;
  std::chrono::system_clock::duration wall_offset_{};
};

TEST(WatchForWake, OnlyAWallClockJumpOfMoreThan35SecondsAcrossOneSleepIsAWake) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wall;
    bool wake;
  };
  const Case cases[] = {
      {"a plain sleep", 5s, false},    {"exactly 35 seconds", 35s, false},
      {"35.1 seconds", 35100ms, true}, {"the wall clock set back", -3600s, false},
      {"an hour asleep", 3600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the context, whose pending watch it outlives.
    JumpingClock clock;
    asio::io_context io;
    bool woke = false;
    asio::co_spawn(io, watch_for_wake(clock), [&](std::exception_ptr, bool wake) { woke = wake; });
    io.run_for(10ms);
    io.restart();
    ASSERT_FALSE(woke);
    clock.sleep_with_wall(c.wall);
    io.run_for(10ms);
    io.restart();
    EXPECT_EQ(woke, c.wake);
    if (!woke) {
      // Still watching: the next plain sleep is no wake either.
      clock.sleep_with_wall(5s);
      io.run_for(10ms);
      EXPECT_FALSE(woke);
      io.stop();
    }
  }
}

TEST(WatchForWake, AWaitThatFailsAsTheRuntimeStopsIsNoWake) {
  JumpingClock clock;
  asio::io_context io;
  std::optional<bool> result;
  clock.waits_fail = true;
  asio::co_spawn(io, watch_for_wake(clock), [&](std::exception_ptr, bool wake) { result = wake; });
  io.run_for(10ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

} // namespace
} // namespace quorvel::desktop

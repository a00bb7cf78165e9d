// The waits between attempts of a forward, and the watched state that its page reads.

#include "quorvel/mesh/agent_client/forward/forward_state.h"
#include "quorvel/mesh/agent_client/forward/port_forward.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

using namespace std::chrono_literals;

// The delay starts at 500 ms and doubles: with 4 failures before, 500 ms * 16 = 8 s, where it
// stays until 9 failures make it a minute. The largest count is there because doubling that many
// times would overflow any duration.
TEST(ForwardRetryDelay, DoublesToEightSecondsThenWaitsAMinuteFromTheTenthFailure) {
  const std::vector<std::pair<std::uint32_t, base::Clock::duration>> cases = {
      {0, 500ms}, {1, 1s}, {2, 2s},  {3, 4s},   {4, 8s},
      {5, 8s},    {8, 8s}, {9, 60s}, {10, 60s}, {0xffffffff, 60s}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(forward_retry_delay(failures), delay) << failures << " failures before";
  }
}

// Leaves `done` false for as long as the wait is parked. `done` is a reference, so it has to
// outlive the coroutine.
boost::asio::awaitable<void> wait_for_change(ForwardStateWatch& watch, bool& done) {
  done = static_cast<bool>(co_await watch.changed());
}

class ForwardStateWatchTest : public ::testing::Test {
protected:
  // Whether a wait for a change completes with what is ready now.
  bool woken() {
    // The waiting coroutine writes to this local, so it must have ended before woken() returns.
    bool done = false;
    transport::testing::spawn(io_.get_executor(), wait_for_change(watch_, done));
    // An io_context that ran out of work stays stopped until restart(), and poll() would then run
    // nothing.
    io_.restart();
    io_.poll();
    // Taken before the release below, which sets `done` as well.
    const bool woken_now = done;
    if (!woken_now) {
      // Let the parked wait go with a change of its own.
      watch_.publish_status({ForwardStatus::Connecting{}});
      io_.restart();
      io_.poll();
    }
    return woken_now;
  }

  boost::asio::io_context io_;
  ForwardStateWatch watch_{io_.get_executor()};
};

TEST_F(ForwardStateWatchTest, AnEqualStatusWakesNobody) {
  watch_.publish_status({ForwardStatus::Connected{}});
  EXPECT_TRUE(woken());
  const std::uint64_t version = watch_.version();
  watch_.publish_status({ForwardStatus::Connected{}});
  EXPECT_EQ(watch_.version(), version);
  EXPECT_FALSE(woken());

  // Same kind, other text: a change.
  watch_.publish_status({ForwardStatus::Broken{"lost the machine: a"}});
  EXPECT_TRUE(woken());
  watch_.publish_status({ForwardStatus::Broken{"lost the machine: b"}});
  EXPECT_TRUE(woken());
  watch_.publish_status({ForwardStatus::Forbidden{"lost the machine: b"}});
  EXPECT_TRUE(woken());
  EXPECT_EQ(watch_.get().status, ForwardStatus{ForwardStatus::Forbidden{"lost the machine: b"}});
}

TEST_F(ForwardStateWatchTest, ClosingWakesTheReaderOnce) {
  EXPECT_FALSE(watch_.closed());
  watch_.close();
  EXPECT_TRUE(watch_.closed());
  EXPECT_TRUE(woken());
  // A second close changes nothing, so the next wait stays parked.
  watch_.close();
  EXPECT_FALSE(woken());
}

TEST_F(ForwardStateWatchTest, AdmitsAtMostTheLimitAndCountsEveryEnd) {
  for (std::uint32_t i = 0; i < MOST_BRIDGED_CONNECTIONS; ++i) {
    ASSERT_TRUE(watch_.admit_connection());
  }
  // A connection that is turned away must leave no trace: neither the count nor the version moves.
  const std::uint64_t version = watch_.version();
  EXPECT_FALSE(watch_.admit_connection());
  EXPECT_EQ(watch_.get().open, MOST_BRIDGED_CONNECTIONS);
  EXPECT_EQ(watch_.version(), version);

  watch_.connection_ended(true);
  EXPECT_TRUE(watch_.get().refused);
  // One that never carried anything leaves the flag alone.
  watch_.connection_ended(std::nullopt);
  EXPECT_TRUE(watch_.get().refused);
  watch_.connection_ended(false);
  EXPECT_FALSE(watch_.get().refused);
  // All three ends free a place, the one without an outcome too.
  EXPECT_EQ(watch_.get().open, MOST_BRIDGED_CONNECTIONS - 3);
}

} // namespace
} // namespace quorvel::mesh

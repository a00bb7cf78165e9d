/*
 * Tests the watch that turns a marker file in the state folder into a boolean others can wait on.
 * A manual clock drives the polling interval while the file work goes to a one-thread pool, so the
 * test alternates between advancing the clock and running the io_context until the pool has
 * answered. The version beside the value shows whether a change was announced.
 */
#include "quorvel/agent/https/https_watches.h"

#include "https_network.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsNetwork;

// Runs `io` until `done` holds; the real-time bound only ends a hung test.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.run_for(5ms);
    // A context that runs out of work stops, and a stopped one runs nothing; restart() lets the
    // next turn pick up what the pool posts meanwhile.
    io.restart();
  }
  return done();
}

// Lets what is due run, including the pool's answers, when nothing is to be waited for.
void settle(asio::io_context& io) {
  // Ten turns of at most 5 ms: up to 50 ms of real time.
  for (int i = 0; i < 10; ++i) {
    io.run_for(5ms);
    io.restart();
  }
}

struct WatchFixture {
  asio::io_context io;
  asio::thread_pool pool{1};
  base::ManualClock clock;
  std::optional<base::StopSource> tasks{std::in_place, io.get_executor()};

  void advance(base::Clock::duration by) {
    // Posted, so the clock moves inside the io_context, where the waiting tasks run as well.
    asio::post(io, [this, by] { clock.advance(by); });
    settle(io);
  }

  // Stops the tasks before joining the pool they post to. stop() gets the system clock because
  // nothing advances the manual one any more. The coroutine takes the source as a parameter, not a
  // capture, since the lambda object is gone before the coroutine ends.
  ~WatchFixture() {
    base::spawn(
        io.get_executor(), "stopping",
        [](base::StopSource& source) -> asio::awaitable<base::Result<void>> {
          co_await source.stop(base::SystemClock::instance(), 1s);
          co_return base::ok();
        }(*tasks),
        [](base::Result<void>) {});
    io.run_for(1s);
    pool.join();
  }
};

TEST(HttpsTrustChoiceWatch, FollowsTheMarkerWithinItsIntervalAndWakesOnlyOnAChange) {
  HttpsNetwork network;
  WatchFixture fixture;
  auto watching =
      watch_https_trust_choice(network.state.path(), fixture.clock, fixture.pool.get_executor());
  EXPECT_FALSE(watching.watch->current().value);
  fixture.tasks->spawn("trust choice", std::move(watching.task));
  // Time advanced before the task sleeps on the clock would not count towards its interval, and
  // the steps below would no longer line up.
  run_until(fixture.io, [&] { return fixture.clock.pending_waits() == 1; });

  ASSERT_TRUE(set_https_trust_choice(network.state.path(), HttpsTrust::On));
  // One second short of the interval the old value still stands; the next second completes it.
  fixture.advance(TRUST_CHOICE_INTERVAL - 1s);
  EXPECT_FALSE(watching.watch->current().value);
  fixture.advance(1s);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 1; }));
  EXPECT_TRUE(watching.watch->current().value);

  // Written again, still there: nobody is woken.
  testing::write_text(network.https() / "trust", "touched");
  fixture.advance(TRUST_CHOICE_INTERVAL);
  EXPECT_EQ(watching.watch->current().version, 1u);

  ASSERT_TRUE(set_https_trust_choice(network.state.path(), HttpsTrust::Off));
  fixture.advance(TRUST_CHOICE_INTERVAL);
  EXPECT_TRUE(run_until(fixture.io, [&] { return watching.watch->current().version == 2; }));
  EXPECT_FALSE(watching.watch->current().value);

  // Without a state folder there is no marker to look for, and the choice reads as off.
  auto no_folder =
      watch_https_trust_choice(std::nullopt, fixture.clock, fixture.pool.get_executor());
  EXPECT_FALSE(no_folder.watch->current().value);
}

} // namespace
} // namespace quorvel::agent

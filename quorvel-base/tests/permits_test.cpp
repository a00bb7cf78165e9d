/*
 * Checks a limited set of permits, both for coroutines that wait for one and for looks that run
 * only while none is out. The first test drives a waiting taker by polling an io_context by hand.
 * The second uses two threads, with promises fixing the order in which the look and the taker go
 * on.
 */
#include "quorvel/base/permits.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quorvel::base {
namespace {

TEST(Permits, ATakerWaitsWhileAllAreOutAndGetsTheFirstOneBack) {
  boost::asio::io_context io;
  auto permits = Permits::create(io.get_executor(), 2);
  std::optional<Permit> first = permits->try_take();
  std::optional<Permit> second = permits->try_take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(permits->try_take());

  std::optional<Result<Permit>> waiting;
  // The lambda object is gone at the end of this statement while its coroutine still waits. What
  // it needs is therefore passed as parameters, which the coroutine keeps, and not captured.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<Permits> limit,
         std::optional<Result<Permit>>& out) -> boost::asio::awaitable<void> {
        out = co_await limit->take();
      }(permits, waiting),
      boost::asio::detached);
  // Runs what is ready without blocking, which takes the coroutine as far as its wait.
  io.poll();
  EXPECT_FALSE(waiting);
  first->give_back();
  // A context that ran out of work stays stopped, and poll would then return at once.
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_TRUE((*waiting)->is_held());
  // Still two out: the waiter's and the second.
  EXPECT_FALSE(permits->try_take());
  // Destroying the held permit is enough to return it.
  waiting.reset();
  EXPECT_TRUE(permits->try_take());
}

// Looks run side by side while no permit is out, none runs while one is, and a taker on another
// thread has its permit only once the look under way has ended.
TEST(Permits, ALookSkipsTheQueueOnlyWhileNoneIsOutAndATakerWaitsForIt) {
  boost::asio::io_context io;
  auto permits = Permits::create(io.get_executor(), 1);
  std::promise<void> inside;
  std::promise<void> leave;
  std::shared_future<void> left = leave.get_future().share();
  std::thread looking([&] {
    (void)permits->read_when_free([&] {
      inside.set_value();
      left.wait();
      return 0;
    });
  });
  // From here on the first look is surely under way, so the second one overlaps it.
  inside.get_future().wait();
  EXPECT_EQ(permits->read_when_free([] { return 7; }), std::optional(7));

  std::atomic<bool> had{false};
  std::promise<void> give_back;
  std::thread taking([&] {
    std::optional<Permit> permit = permits->try_take();
    had = permit.has_value();
    // Keeps the permit out until the main thread has tried its look; the permit goes back when the
    // thread ends.
    give_back.get_future().wait();
  });
  // Gives the taker time to reach try_take. If it starts late, had is false all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(had) << "had the permit during a look";
  leave.set_value();
  looking.join();
  while (!had) {
    std::this_thread::yield();
  }
  bool ran = false;
  EXPECT_EQ(permits->read_when_free([&ran] {
    ran = true;
    return 7;
  }),
            std::nullopt);
  // The function given was not called at all, rather than called with its result dropped.
  EXPECT_FALSE(ran);
  give_back.set_value();
  // After the join the permit has surely been returned, so a look must succeed again.
  taking.join();
  EXPECT_EQ(permits->read_when_free([] { return 7; }), std::optional(7));
}

} // namespace
} // namespace quorvel::base

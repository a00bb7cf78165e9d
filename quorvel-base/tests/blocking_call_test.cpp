#include "quorvel/base/blocking_call.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace quorvel::base {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RunBlockingWithin, GivesTheValueInTimeAndNothingOnceTheLimitPassed) {
  asio::io_context io;
  asio::thread_pool pool(1);
  ManualClock clock;

  std::optional<std::optional<int>> quick;
  auto ask_quick = [&]() -> asio::awaitable<Result<void>> {
    quick = co_await run_blocking_within(pool.get_executor(), [] { return 7; }, clock, 1s);
    co_return ok();
  };
  spawn(io.get_executor(), "quick", ask_quick(), [](Result<void>) {});
  io.run();
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);

  // This work finishes only after its waiter gave up; it then writes to the shared answer
  // alone, which outlives the waiter.
  io.restart();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  std::optional<std::optional<int>> slow;
  auto ask_slow = [&]() -> asio::awaitable<Result<void>> {
    auto work = [released, &finished] {
      released.wait();
      finished = true;
      return 8;
    };
    slow = co_await run_blocking_within(pool.get_executor(), std::move(work), clock, 1s);
    co_return ok();
  };
  spawn(io.get_executor(), "slow", ask_slow(), [](Result<void>) {});
  io.poll();
  EXPECT_FALSE(slow);
  clock.advance(1s);
  io.run();
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, std::nullopt);
  release.set_value();
  pool.join();
  EXPECT_TRUE(finished);
}

TEST(RunBlockingStep, GivesTheStepsResultAndAnEscapedExceptionAsAFailure) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::vector<Result<int>> results;
  auto run_steps = [&]() -> asio::awaitable<Result<void>> {
    results.push_back(
        co_await run_blocking_step(pool.get_executor(), [] { return Result<int>(7); }));
    results.push_back(co_await run_blocking_step(
        pool.get_executor(), []() -> Result<int> { throw std::runtime_error("disk gone"); }));
    co_return ok();
  };
  spawn(io.get_executor(), "steps", run_steps(), [](Result<void>) {});
  io.run();
  pool.join();
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].value(), 7);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().chain_text(), "background task failed: disk gone");
}

} // namespace
} // namespace quorvel::base

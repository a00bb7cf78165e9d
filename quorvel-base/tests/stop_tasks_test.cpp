/*
 * Checks what stop_tasks reports and how long the StopSource lives, with a ManualClock and a loop
 * driven by hand. Each test hands its only strong reference to the stop helper and keeps a
 * weak_ptr to see when the source is freed. Time moves only through clock.advance, and the loop
 * must be polled or run afterwards for woken tasks to go on.
 */
#include "quorvel/base/stop_tasks.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quorvel::base {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Stops `tasks` within 5 s on `clock`; the stop helper is then their only owner.
asio::awaitable<Result<void>> stop_owned(std::shared_ptr<StopSource> tasks, Clock& clock,
                                         std::optional<std::size_t>& abandoned) {
  abandoned = co_await stop_tasks(std::move(tasks), clock, 5s);
  co_return ok();
}

void start_stopping(asio::io_context& io, Clock& clock, std::shared_ptr<StopSource> tasks,
                    std::optional<std::size_t>& abandoned) {
  spawn(io.get_executor(), "stopping", stop_owned(std::move(tasks), clock, abandoned),
        [](Result<void>) {});
}

TEST(StopTasks, KeepsTheStopSourceUntilAnAbandonedTaskHasEnded) {
  asio::io_context io;
  ManualClock clock;
  auto tasks = std::make_shared<StopSource>(io.get_executor());
  const std::weak_ptr<StopSource> watched = tasks;
  auto stubborn = [&clock]() -> asio::awaitable<Result<void>> {
    (void)co_await clock.wait_for(1h);
    // The stop cancels the first wait; without this reset the cancelled state would stay and the
    // task could not settle into a second wait that outlasts the 5 s.
    co_await asio::this_coro::reset_cancellation_state();
    co_return co_await clock.wait_for(2h);
  };
  bool stubborn_ended = false;
  tasks->spawn("stubborn", stubborn(), [&](Result<void>) { stubborn_ended = true; });
  io.poll();

  std::optional<std::size_t> abandoned;
  start_stopping(io, clock, std::move(tasks), abandoned);
  io.poll();
  clock.advance(5s);
  io.poll();
  ASSERT_EQ(abandoned, 1u);
  // Its owner is gone, the task is not: the stop source waits for it.
  EXPECT_FALSE(watched.expired());

  // 3 h is past the end of the 2 h wait, so the task now ends by itself.
  clock.advance(3h);
  io.run();
  EXPECT_TRUE(stubborn_ended);
  EXPECT_TRUE(watched.expired());
}

TEST(StopTasks, FreesTheStopSourceWhenEveryTaskStoppedInTime) {
  asio::io_context io;
  ManualClock clock;
  auto tasks = std::make_shared<StopSource>(io.get_executor());
  const std::weak_ptr<StopSource> watched = tasks;
  tasks->spawn("sleeper", clock.wait_for(1h), [](Result<void>) {});
  io.poll();

  std::optional<std::size_t> abandoned;
  start_stopping(io, clock, std::move(tasks), abandoned);
  // The sleeper obeys the cancel, so the run ends without the clock moving at all.
  io.run();
  EXPECT_EQ(abandoned, 0u);
  EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace quorvel::base

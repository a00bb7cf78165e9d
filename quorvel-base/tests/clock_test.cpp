/*
 * Covers time conversions, the hand-moved ManualClock, tasks owned by a StopSource, and blocking
 * work handed to thread pools. Waits on the ManualClock take no real time: a coroutine waits,
 * advance() makes its deadline due, and io.poll() runs what became ready without blocking. The
 * run_blocking tests use real threads and put them in order with promises and futures where the
 * order matters. Results leave the coroutines through variables on the test's stack, and an
 * optional that is still empty means that the task has not ended.
 */
#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Starts the task and returns without running it; the caller drives io. The callback keeps a
// reference to out, so out must outlive the task. The name given here turns up in the message of
// an internal failure.
template <class T>
void start(asio::io_context& io, asio::awaitable<Result<T>> task, std::optional<Result<T>>& out) {
  spawn(io.get_executor(), "test", std::move(task), [&out](Result<T> result) { out = result; });
}

TEST(UnixTimeMs, TruncatesAndClampsBefore1970) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_time_ms(system_clock::time_point(-1ms)), 0u);
  EXPECT_EQ(unix_time_ms(system_clock::time_point(1999us)), 1u);
  EXPECT_EQ(unix_time_ms(system_clock::time_point(1'700'000'000'123ms)), 1'700'000'000'123u);
}

// A time from outside becomes an instant only between 2020 and a day past the clock; the
// largest counts, which overflow nanoseconds, are refused rather than converted.
TEST(InstantFromUnixMs, TakesOnlyTimesFrom2020ToADayAhead) {
  using std::chrono::system_clock;
  // The clock's reading is passed in, which fixes the upper bound. A day is 86'400'000 ms, so the
  // last time taken is 1'760'086'400'000, and one millisecond more is refused. Both ends of the
  // range belong to it.
  const system_clock::time_point now(1'760'000'000'000ms);
  struct Case {
    const char* name;
    std::uint64_t unix_ms;
    bool taken;
  };
  const Case cases[] = {
      {"the first millisecond of 2020", 1'577'836'800'000, true},
      {"the last millisecond of 2019", 1'577'836'799'999, false},
      {"zero", 0, false},
      {"now", 1'760'000'000'000, true},
      {"a day ahead", 1'760'086'400'000, true},
      {"a day and a millisecond ahead", 1'760'086'400'001, false},
      {"a count that overflows nanoseconds", 6'221'304'699'978'055'680, false},
      {"the largest count", std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<system_clock::time_point> instant = instant_from_unix_ms(c.unix_ms, now);
    ASSERT_EQ(instant.has_value(), c.taken);
    if (instant) {
      // An accepted count must survive the way there and back without losing a millisecond.
      EXPECT_EQ(unix_time_ms(*instant), c.unix_ms);
    }
  }
}

TEST(WaitOfMs, CutsALongWaitBeforeItOverflows) {
  EXPECT_EQ(wait_of_ms(1500, 1min), 1500ms);
  EXPECT_EQ(wait_of_ms(60'000, 1min), 1min);
  EXPECT_EQ(wait_of_ms(std::numeric_limits<std::uint64_t>::max(), 1min), 1min);
  // As nanoseconds this is 9.3e18, just past the signed 64-bit maximum of about 9.22e18, so the
  // limit has to be applied before the count is converted to a finer unit.
  EXPECT_EQ(wait_of_ms(9'300'000'000'000, 1min), 1min);
}

// The second argument is the longest duration allowed: 30 passes unchanged, 3600 equals the hour
// exactly, and larger counts are cut to the hour rather than refused.
TEST(SecondsOf, CutsACountFromOutsideAtItsLongest) {
  EXPECT_EQ(seconds_of(30, 1h), 30s);
  EXPECT_EQ(seconds_of(3600, 1h), 1h);
  EXPECT_EQ(seconds_of(std::numeric_limits<std::uint64_t>::max(), 1h), 1h);
  // Past what a signed count holds, where a plain conversion turns negative.
  EXPECT_EQ(seconds_of(std::uint64_t{1} << 63, 1h), 1h);
}

TEST(ManualClock, WaitEndsOnlyWhenTheClockReachesTheDeadline) {
  asio::io_context io;
  ManualClock clock;
  std::optional<Result<void>> done;
  start(io, clock.wait_for(30s), done);

  // Lets the spawned task reach its wait, so that the advances below count against its 30 seconds.
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(clock.pending_waits(), 1u);
  clock.advance(29s);
  io.poll();
  EXPECT_FALSE(done);
  // 29s and 1s make exactly 30s: a deadline counts as reached when the clock equals it, not only
  // once it is past.
  clock.advance(1s);
  io.poll();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

TEST(ManualClock, TheLoserOfARaceIsCancelledAndForgotten) {
  asio::io_context io;
  ManualClock clock;
  std::optional<Result<std::size_t>> winner;
  // The || operator cancels the wait that is still open and completes when both have ended. Its
  // variant's index tells the winner: 0 for the 600s wait, 1 for the 60s wait.
  auto race = [&clock]() -> asio::awaitable<Result<std::size_t>> {
    auto result = co_await (clock.wait_for(600s) || clock.wait_for(60s));
    co_return result.index();
  };
  start(io, race(), winner);
  io.poll();
  EXPECT_EQ(clock.pending_waits(), 2u);
  clock.advance(60s);
  // run() returns only when no work is left, so the cancelled 600s wait must have ended too,
  // although the clock stands at 60s.
  io.run();
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value(), 1u);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

TEST(ManualClock, WallClockMovesWithTheMonotonicOne) {
  ManualClock clock(std::chrono::system_clock::time_point(1000ms));
  clock.advance(1500ms);
  // The wall clock starts at 1000 ms and the advance adds 1500 ms.
  EXPECT_EQ(clock.unix_time_ms(), 2500u);
}

TEST(Spawn, AnEscapedExceptionReachesTheOwnerAsAnError) {
  asio::io_context io;
  std::optional<Result<int>> done;
  auto throwing = []() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("boom");
    // Never reached, but a co_return makes the lambda a coroutine, so the throw happens when the
    // task runs and not at the call throwing().
    co_return 1;
  };
  start(io, throwing(), done);
  io.run();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().message(), "internal failure in test: boom");
}

TEST(StopSource, CancelsEveryTaskAndWaitsForThem) {
  asio::io_context io;
  ManualClock clock;
  StopSource stop_source(io.get_executor());
  std::vector<ErrorKind> ended;
  for (int i = 0; i < 3; ++i) {
    // Each callback records the kind of error its task ended with. It calls error() without a
    // check, so it relies on the waits being cut short.
    stop_source.spawn("sleeper", clock.wait_for(1h),
                      [&](Result<void> result) { ended.push_back(result.error().kind()); });
  }
  io.poll();
  EXPECT_EQ(stop_source.live_tasks(), 3u);

  std::optional<Result<std::size_t>> abandoned;
  auto stopping = [&]() -> asio::awaitable<Result<std::size_t>> {
    co_return co_await stop_source.stop(clock, 5s);
  };
  start(io, stopping(), abandoned);
  // Nobody advances the clock, so neither the hour nor the 5s grace can run out. That run()
  // returns at all shows that the tasks ended by cancellation and that stop() did not sit out its
  // grace.
  io.run();
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->value(), 0u);
  EXPECT_EQ(ended, std::vector<ErrorKind>(3, ErrorKind::Cancelled));

  std::optional<Result<void>> late;
  // No poll follows, so a source that has been stopped must report Cancelled through the callback
  // before spawn() returns.
  stop_source.spawn("late", clock.wait_for(1s), [&](Result<void> result) { late = result; });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error().kind(), ErrorKind::Cancelled);
}

TEST(StopSource, TasksThatEndInAnyOrderLeaveTheOthersInTheirOrder) {
  asio::io_context io;
  ManualClock clock;
  StopSource stop_source(io.get_executor());
  // Task i sleeps ends[i] seconds: the middle one ends first, then the first, then the last.
  const std::vector<int> ends = {2, 4, 1, 5, 3};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    stop_source.spawn(fmt::format("task {}", i), clock.wait_for(std::chrono::seconds(ends[i])),
                      [](Result<void>) {});
  }
  // All five tasks reach their waits before the clock first moves, so their seconds count from the
  // same moment.
  io.poll();
  // Row k holds the names left after k + 1 seconds. Task 2 goes at 1s, task 0 at 2s, task 4 at 3s,
  // task 1 at 4s and task 3 at 5s, and the survivors keep the order in which they were spawned.
  const std::vector<std::vector<std::string>> left = {
      {"task 0", "task 1", "task 3", "task 4"},
      {"task 1", "task 3", "task 4"},
      {"task 1", "task 3"},
      {"task 3"},
      {},
  };
  for (const std::vector<std::string>& names : left) {
    clock.advance(1s);
    // A context that ran out of work is stopped, and poll() would then do nothing. restart() makes
    // each round independent of how the one before it ended.
    io.restart();
    io.poll();
    EXPECT_EQ(stop_source.live_task_names(), names);
  }
  EXPECT_EQ(stop_source.live_tasks(), 0u);
}

// Regression: an owner that was stopped itself, as owners mostly are when they stop their
// tasks, gave its tasks no time at all.
TEST(StopSource, AnOwnerThatWasStoppedStillGivesItsTasksTheGrace) {
  asio::io_context io;
  ManualClock clock;
  StopSource stop_source(io.get_executor());
  // Ends a second after it is told to stop.
  auto lingering = [&clock]() -> asio::awaitable<Result<void>> {
    (void)co_await clock.wait_for(1h);
    // Clears the cancellation that ended the first wait. Without this the task would still count
    // as cancelled and could not stay for its further second.
    co_await asio::this_coro::reset_cancellation_state();
    co_return co_await clock.wait_for(1s);
  };
  stop_source.spawn("lingering", lingering(), [](Result<void>) {});
  std::optional<std::size_t> abandoned;
  auto owner = [&]() -> asio::awaitable<void> {
    // With throwing off, the stop merely ends the 10h wait and the owner goes on to stop() instead
    // of leaving by an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await clock.wait_for(10h);
    // The owner's own cancellation is still set at this point, and it must not cut short the time
    // that stop() waits for the tasks.
    abandoned = co_await stop_source.stop(clock, 5s);
  };
  asio::cancellation_signal owner_stop;
  asio::co_spawn(io, owner(),
                 asio::bind_cancellation_slot(owner_stop.slot(), [](std::exception_ptr) {}));
  // Both coroutines have to be inside their first waits before the stop is sent.
  io.poll();
  owner_stop.emit(asio::cancellation_type::terminal);
  io.poll();
  // The lingering task needs one more second, which is within the 5s grace, so stop() must still
  // be waiting for it.
  EXPECT_FALSE(abandoned);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(abandoned, std::optional<std::size_t>(0));
}

TEST(StopSource, AbandonsATaskThatIgnoresCancellationAfterTheGraceAndNamesIt) {
  asio::io_context io;
  ManualClock clock;
  StopSource stop_source(io.get_executor());
  // Takes the first stop and then waits 2h more, far beyond the 5s grace, so stop() has to give up
  // on it.
  auto stubborn = [&clock]() -> asio::awaitable<Result<void>> {
    (void)co_await clock.wait_for(1h);
    co_await asio::this_coro::reset_cancellation_state();
    co_return co_await clock.wait_for(2h);
  };
  bool stubborn_ended = false;
  stop_source.spawn("sleeper", clock.wait_for(1h), [](Result<void>) {});
  stop_source.spawn("stubborn", stubborn(), [&](Result<void>) { stubborn_ended = true; });
  stop_source.spawn("second stubborn", stubborn(), [](Result<void>) {});

  std::optional<Result<std::size_t>> abandoned;
  auto stopping = [&]() -> asio::awaitable<Result<std::size_t>> {
    co_return co_await stop_source.stop(clock, 5s);
  };
  // Puts the three tasks into their first waits before stop() cancels them.
  io.poll();
  start(io, stopping(), abandoned);
  io.poll();
  EXPECT_FALSE(abandoned);
  // Lets warnings of quorvel::runtime through while other targets stay at errors. Filter and
  // capture both have to be in place before the clock moves, since the warning is written when the
  // grace runs out.
  log::set_filter(log::Filter::parse("error,quorvel::runtime=warn").value());
  ::testing::internal::CaptureStderr();
  clock.advance(5s);
  io.poll();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The filter is narrowed again before the ASSERT below, which could leave the test early.
  log::set_filter(log::Filter::parse("error").value());
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->value(), 2u);
  // The task that stopped in time is not among those named.
  EXPECT_NE(logged.find("WARN quorvel::runtime: 2 tasks did not stop in time and are abandoned: "
                        "stubborn, second stubborn\n"),
            std::string::npos)
      << logged;
  // Abandoned tasks are still counted as live and keep their spawn order; only the sleeper, which
  // obeyed the stop, is gone.
  EXPECT_EQ(stop_source.live_task_names(),
            (std::vector<std::string>{"stubborn", "second stubborn"}));

  // The abandoned task still ends cleanly once its own wait is over.
  clock.advance(3h);
  // The 3h cover the 2h that each stubborn task still had to wait, so run() can return. The
  // callback of an abandoned task is still called when it ends.
  io.run();
  EXPECT_TRUE(stubborn_ended);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Result<bool>> checked;
  auto task = [&]() -> asio::awaitable<Result<bool>> {
    // Taken on the thread that runs io. The work must report a different thread, and the code
    // after the co_await must be back on this one.
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id worker = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    co_return worker != caller&& std::this_thread::get_id() == caller;
  };
  start(io, task(), checked);
  io.run();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->value());
}

TEST(RunBlocking, WorkOwnsWhatItCapturesByValue) {
  // A value the work holds, such as a path, lives in the work alone: it is destroyed once,
  // after the work ran, whichever executor ran it.
  asio::io_context io;
  asio::thread_pool pool(2);
  // Work is given to the bare pool and to a strand over it, so both kinds of executor are covered.
  auto strand = asio::make_strand(pool.get_executor());
  std::optional<Result<bool>> checked;
  auto task = [&]() -> asio::awaitable<Result<bool>> {
    bool all_read = true;
    for (int i = 0; i < 50; ++i) {
      // A path this long keeps its text on the heap, so destroying a captured copy twice would
      // free the same memory twice instead of passing unnoticed.
      const std::filesystem::path path =
          std::filesystem::path("/a/folder/deep/enough/to/leave/the/small/buffer") /
          std::to_string(i);
      auto read = [path] {
        return path.filename().string();
      };
      std::string name = co_await run_blocking(pool, std::move(read));
      std::string held;
      // held can be captured by reference because the coroutine stays suspended until the work has
      // run; path is copied into the work.
      auto keep = [path, &held] {
        held = path.string();
      };
      co_await run_blocking(strand, std::move(keep));
      all_read = all_read && name == std::to_string(i) && held == path.string();
    }
    co_return all_read;
  };
  start(io, task(), checked);
  io.run();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->value());
}

TEST(RunBlocking, WorkOnAStrandOfThePoolRunsOnePieceAtATimeInOrder) {
  asio::io_context io;
  // Two threads are needed: the first piece blocks one of them until the release runs on the
  // other. With a single thread the test would hang.
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool.get_executor());
  std::promise<void> release;
  std::future<void> released = release.get_future();
  // Written and read by pool work that may run on different threads, hence atomic.
  std::atomic<bool> first_ended = false;
  // The first piece waits for work beside the strand; the second must not start before it ends,
  // though the pool has a thread free for it.
  // Coroutine lambdas read their captures through the lambda, which must outlive them.
  auto waits = [&]() -> asio::awaitable<Result<bool>> {
    co_await run_blocking(strand, [&] {
      released.wait();
      first_ended = true;
    });
    co_return true;
  };
  auto follows = [&]() -> asio::awaitable<Result<bool>> {
    co_return co_await run_blocking(strand, [&] { return first_ended.load(); });
  };
  auto releases = [&]() -> asio::awaitable<Result<bool>> {
    co_await run_blocking(pool, [&] { release.set_value(); });
    co_return true;
  };
  std::optional<Result<bool>> first;
  std::optional<Result<bool>> second;
  std::optional<Result<bool>> beside;
  // The order of these starts matters: waits must get onto the strand ahead of follows, or the
  // second piece would rightly see first_ended as false.
  start(io, waits(), first);
  start(io, follows(), second);
  start(io, releases(), beside);
  io.run();
  ASSERT_TRUE(first && second && beside);
  // The value is first_ended as the second piece saw it, so true means that the first piece had
  // finished by then.
  EXPECT_TRUE(second->value());
}

TEST(RunBlocking, AStopAsTheWorkEndsTouchesNothingOfTheEndedTask) {
  // Regression: a stop was handed on to the work's strand by a pointer into the awaiting task's
  // cancellation handler, and could run there after the task had resumed and ended.
  asio::io_context io;
  // Keeps run() in the runner thread from returning before the task is spawned, and later while
  // the task waits only for the pool.
  auto guard = asio::make_work_guard(io);
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool.get_executor());
  std::promise<void> started, release, emit_now, stopped, ended;
  std::shared_future<void> released = release.get_future().share();
  std::shared_future<void> stop_sent = stopped.get_future().share();
  std::shared_future<void> task_ended = ended.get_future().share();
  asio::cancellation_signal stop;

  auto task = [&]() -> asio::awaitable<void> {
    auto work = [&started, released] {
      started.set_value();
      released.wait();
      return 7;
    };
    EXPECT_EQ(co_await run_blocking(strand, std::move(work)), 7);
    ended.set_value();
  };
  std::thread runner([&io] { io.run(); });
  asio::co_spawn(io, task(), asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  // The work now occupies the strand, so what is posted next queues up behind it.
  started.get_future().wait();
  // Behind the work on the strand: the step that resumes the task. Whatever the stop queues
  // there comes after a piece that waits for the task to end.
  asio::post(strand, [&] {
    asio::post(strand, [task_ended] { task_ended.wait_for(5s); });
    // Lets the main thread send the stop while this piece still holds the strand. The wait below
    // keeps the strand until the stop was sent, and its 5s limit turns a wrong order into a failed
    // expectation instead of a hang.
    emit_now.set_value();
    stop_sent.wait_for(5s);
  });
  release.set_value();
  emit_now.get_future().wait();
  // A cancellation signal is not made for use from several threads at once, so it is emitted on
  // the context that runs the task.
  asio::post(io, [&] {
    stop.emit(asio::cancellation_type::terminal);
    stopped.set_value();
  });

  EXPECT_EQ(task_ended.wait_for(10s), std::future_status::ready);
  // The pool is joined first, so that whatever the stop queued on the strand has run. The guard
  // must then go before runner.join(), because run() does not return while the guard holds the
  // context.
  pool.join();
  guard.reset();
  runner.join();
}

} // namespace
} // namespace quorvel::base

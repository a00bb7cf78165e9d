/*
 * Checks that a label follows its task and not the thread that happens to run it. Labels are given
 * through labelled_executor, changed with replace_task_label and read with task_label. One test
 * runs two labelled tasks on a single thread and lets each look into the other through a dispatch;
 * the other spreads many tasks over four threads and counts mix-ups. Results are compared once the
 * loop has run out of work.
 */
#include "quorvel/base/task_label.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

using Seen = std::vector<std::optional<std::string>>;

// Posting to the task's own executor suspends it and queues its return, so other ready tasks can
// run in between.
asio::awaitable<void> next_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<Result<void>> note_label(Seen& seen) {
  seen.push_back(task_label());
  co_return ok();
}

// What one task sees of its label: at its start, after it replaced it and let the other task
// run, in a branch of an `||`, after blocking work on a pool, and after running a piece of
// another task inline.
asio::awaitable<Result<void>> look_at_label(std::string name, Clock& clock, asio::thread_pool& pool,
                                            asio::any_io_executor other_task, Seen& seen) {
  seen.push_back(task_label());
  (void)co_await clock.wait_for(1s);
  // True because a labelled task is running; the same call outside any task gives false, as the
  // end of the first test shows.
  EXPECT_TRUE(replace_task_label(name + " known"));
  co_await next_turn();
  seen.push_back(task_label());

  auto branch = note_label(seen);
  // The clock is not advanced again, so this wait cannot end by itself: the branch wins and the
  // `||` cancels it.
  auto limit = clock.wait_for(1h);
  (void)co_await (std::move(branch) || std::move(limit));

  auto blocking_work = [] {
    return 1;
  };
  (void)co_await run_blocking(pool, std::move(blocking_work));
  seen.push_back(task_label());

  // An executor may run a piece of another task inline, inside this one's.
  std::optional<std::string> inline_label;
  // The function must have run by the time dispatch returns, since inline_label is read on the
  // next line. The look after that checks that this task's own label is back.
  asio::dispatch(other_task, [&inline_label] { inline_label = task_label(); });
  seen.push_back(inline_label);
  seen.push_back(task_label());
  co_return ok();
}

TEST(TaskLabel, TasksSideBySideOnOneThreadEachSeeTheirOwnLabelAsTheyReplaceIt) {
  asio::io_context io;
  asio::thread_pool pool(1);
  ManualClock clock;
  const asio::any_io_executor first = labelled_executor(io.get_executor(), "first");
  const asio::any_io_executor second = labelled_executor(io.get_executor(), "second");
  Seen by_first;
  Seen by_second;
  Seen by_unlabelled;
  spawn(first, "first", look_at_label("first", clock, pool, second, by_first), [](Result<void>) {});
  spawn(second, "second", look_at_label("second", clock, pool, first, by_second),
        [](Result<void>) {});
  spawn(io.get_executor(), "unlabelled", note_label(by_unlabelled), [](Result<void>) {});
  io.poll();
  // Both wait on the clock now; they go on in turns on this one thread.
  clock.advance(1s);
  io.run();

  // The fifth entry is the other task's label, and it reads `second known` only because both tasks
  // replaced their labels before either dispatched.
  EXPECT_EQ(by_first, (Seen{"first", "first known", "first known", "first known", "second known",
                            "first known"}));
  EXPECT_EQ(by_second, (Seen{"second", "second known", "second known", "second known",
                             "first known", "second known"}));
  EXPECT_EQ(by_unlabelled, Seen{std::nullopt});
  EXPECT_EQ(task_label(), std::nullopt);
  EXPECT_FALSE(replace_task_label("nobody's"));
}

TEST(TaskLabel, ManyTasksOnSeveralThreadsNeverSeeAnotherTasksLabel) {
  asio::io_context io;
  constexpr int TASKS = 16;
  constexpr int TURNS = 200;
  std::atomic<int> mismatches = 0;
  std::atomic<int> ended = 0;
  // The coroutines use this lambda's captures, so it has to outlive them; joining the threads
  // below ensures that.
  auto task = [&](std::string name) -> asio::awaitable<Result<void>> {
    for (int turn = 0; turn < TURNS; ++turn) {
      // A new label each turn, such as `task 3/17`, makes a stale label of the same task count as
      // a mismatch too.
      const std::string mine = name + "/" + std::to_string(turn);
      replace_task_label(mine);
      co_await next_turn();
      if (task_label() != mine) {
        ++mismatches;
      }
    }
    co_return ok();
  };
  for (int i = 0; i < TASKS; ++i) {
    const std::string name = "task " + std::to_string(i);
    spawn(labelled_executor(io.get_executor(), name), name, task(name),
          [&ended](Result<void>) { ++ended; });
  }
  // The tasks are spawned first, since run returns at once on a loop without work.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ended, TASKS);
  EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace quorvel::base

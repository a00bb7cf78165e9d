#include "quorvel/base/loop_thread.h"
#include "quorvel/base/runtime.h"

#include "quorvel/base/task_line.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

using LoopStrand = asio::strand<asio::any_io_executor>;

enum class Given { TheLoop, AStrandOfIt };

// A loop, a strand of it and a pool, on which `run` runs `step` as the main task.
struct Loop {
  asio::io_context io;
  asio::thread_pool pool{1};
  const LoopStrand strand = asio::make_strand(io.get_executor());

  asio::any_io_executor executor(Given given) {
    return given == Given::AStrandOfIt ? asio::any_io_executor(strand)
                                       : asio::any_io_executor(io.get_executor());
  }

  template <class Step> void run(unsigned loop_threads, Step step) {
    auto main_task = [](Step step) -> asio::awaitable<Result<void>> {
      co_await step();
      co_return ok();
    };
    EXPECT_TRUE(run_main_task(io, pool, "main", main_task(std::move(step)), loop_threads));
  }
};

enum class TaskPlace { Loop, GivenStrand, NewStrand, Elsewhere };

// Where a task starts when the main task asks for one, on a loop run by `loop_threads`.
TaskPlace place_of_task(unsigned loop_threads, Given given) {
  Loop loop;
  TaskPlace place = TaskPlace::Elsewhere;
  loop.run(loop_threads, [&]() -> asio::awaitable<void> {
    const asio::any_io_executor chosen = task_executor(loop.executor(given));
    const LoopStrand* found = chosen.target<LoopStrand>();
    if (chosen == asio::any_io_executor(loop.io.get_executor())) {
      place = TaskPlace::Loop;
    } else if (found != nullptr) {
      place = *found == loop.strand ? TaskPlace::GivenStrand : TaskPlace::NewStrand;
    }
    co_return;
  });
  return place;
}

TEST(TaskExecutor, TasksSkipTheStrandOnlyOnALoopOfOneThread) {
  struct Case {
    std::string name;
    unsigned loop_threads;
    Given given;
    TaskPlace want;
  };
  const Case cases[] = {
      {"one thread, the loop given", 1, Given::TheLoop, TaskPlace::Loop},
      {"one thread, a strand of the loop given", 1, Given::AStrandOfIt, TaskPlace::Loop},
      {"two threads, the loop given", 2, Given::TheLoop, TaskPlace::NewStrand},
      {"two threads, a strand given", 2, Given::AStrandOfIt, TaskPlace::GivenStrand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_of_task(c.loop_threads, c.given), c.want);
  }
}

// A loop nobody said runs on one thread may run on several: its tasks keep their strands.
TEST(TaskExecutor, ALoopNotRunByTheMainTaskKeepsStrands) {
  asio::io_context io(1);
  EXPECT_NE(task_executor(io.get_executor()).target<LoopStrand>(), nullptr);
}

enum class AskedFrom { TheLoopOutsideTheStrand, InsideTheStrand, APoolThread };

// Whether the main task, asking from `asked`, is in the line of the `given` executor of a loop
// run by `loop_threads`.
bool in_line(unsigned loop_threads, Given given, AskedFrom asked) {
  Loop loop;
  const asio::any_io_executor line = loop.executor(given);
  bool answer = false;
  loop.run(loop_threads, [&]() -> asio::awaitable<void> {
    switch (asked) {
    case AskedFrom::TheLoopOutsideTheStrand:
      answer = is_running_in_line(line);
      break;
    case AskedFrom::InsideTheStrand:
      answer = co_await asio::co_spawn(
          loop.strand, [&]() -> asio::awaitable<bool> { co_return is_running_in_line(line); },
          asio::use_awaitable);
      break;
    case AskedFrom::APoolThread:
      answer = co_await run_blocking(loop.pool, [&] { return is_running_in_line(line); });
      break;
    }
  });
  return answer;
}

TEST(TaskLine, TheLoopsThreadIsInLineOnlyOnALoopOfOneThread) {
  struct Case {
    std::string name;
    unsigned loop_threads;
    Given line;
    AskedFrom asked;
    bool want;
  };
  const Case cases[] = {
      {"one thread, the loop, on it", 1, Given::TheLoop, AskedFrom::TheLoopOutsideTheStrand, true},
      {"one thread, a strand, on the loop outside it", 1, Given::AStrandOfIt,
       AskedFrom::TheLoopOutsideTheStrand, true},
      {"one thread, a strand, inside it", 1, Given::AStrandOfIt, AskedFrom::InsideTheStrand, true},
      {"one thread, the loop, from the pool", 1, Given::TheLoop, AskedFrom::APoolThread, false},
      {"two threads, the loop, on it", 2, Given::TheLoop, AskedFrom::TheLoopOutsideTheStrand,
       false},
      {"two threads, a strand, on the loop outside it", 2, Given::AStrandOfIt,
       AskedFrom::TheLoopOutsideTheStrand, false},
      {"two threads, a strand, inside it", 2, Given::AStrandOfIt, AskedFrom::InsideTheStrand, true},
      {"two threads, a strand, from the pool", 2, Given::AStrandOfIt, AskedFrom::APoolThread,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_line(c.loop_threads, c.line, c.asked), c.want);
  }
}

// Once the main task has ended, its thread no longer runs the loop: it is out of its line.
TEST(TaskLine, TheThreadLeavesTheLineWhenTheMainTaskEnds) {
  Loop loop;
  loop.run(1, []() -> asio::awaitable<void> { co_return; });
  EXPECT_FALSE(is_running_in_line(loop.io.get_executor()));
}

// A loop beside the main one, on a thread of its own: its tasks skip the strand and are in its
// line there, the main loop's thread is not, and its start runs on that thread first.
TEST(LoopThread, RunsItsTasksInLineOnItsOwnThread) {
  std::thread::id started_on;
  LoopThread beside([&started_on] { started_on = std::this_thread::get_id(); });
  const asio::any_io_executor line = beside.executor();
  EXPECT_EQ(task_executor(line), line);
  Loop loop;
  bool in_line_there = false;
  bool in_line_here = true;
  std::thread::id ran_on;
  loop.run(1, [&]() -> asio::awaitable<void> {
    in_line_here = is_running_in_line(line);
    in_line_there = co_await asio::co_spawn(
        line,
        [&]() -> asio::awaitable<bool> {
          ran_on = std::this_thread::get_id();
          co_return is_running_in_line(line);
        },
        asio::use_awaitable);
  });
  EXPECT_TRUE(in_line_there);
  EXPECT_FALSE(in_line_here);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  beside.stop();
  EXPECT_EQ(started_on, ran_on);
}

// A task that waits until its loop goes, holding `held` (and a timer of its loop) meanwhile.
asio::awaitable<void> wait_for_ever([[maybe_unused]] std::shared_ptr<int> held,
                                    std::atomic<bool>* waiting) {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::duration::max());
  waiting->store(true);
  co_await forever.async_wait(asio::use_awaitable);
}

// A task that waits for one on `other`, which never ends.
asio::awaitable<void> wait_for_one_on(asio::any_io_executor other,
                                      [[maybe_unused]] std::shared_ptr<int> held,
                                      std::shared_ptr<int> held_there, std::atomic<bool>* waiting) {
  asio::awaitable<void> there = wait_for_ever(std::move(held_there), waiting);
  co_await asio::co_spawn(other, std::move(there), asio::use_awaitable);
}

// Tasks left on either loop when the main task ends point into the other loop (a spawned task
// keeps its waiter's executor, a waiter the other loop's timer): ending the loop beside the main
// one destroys all of them while both loops live, which the sanitizer build checks, and none
// outlives the call.
TEST(LoopThread, EndingItBesideTheMainLoopDestroysTheTasksBothStillHold) {
  LoopThread beside;
  Loop loop;
  const auto held_by_main_task = std::make_shared<int>(0);
  const auto held_beside_for_main = std::make_shared<int>(0);
  const auto held_by_task_beside = std::make_shared<int>(0);
  const auto held_on_main_for_beside = std::make_shared<int>(0);
  std::atomic<bool> beside_waits = false;
  std::atomic<bool> main_waits = false;
  loop.run(1, [&]() -> asio::awaitable<void> {
    const asio::any_io_executor main = loop.io.get_executor();
    asio::co_spawn(
        main,
        wait_for_one_on(beside.executor(), held_by_main_task, held_beside_for_main, &beside_waits),
        asio::detached);
    asio::co_spawn(beside.executor(),
                   wait_for_one_on(main, held_by_task_beside, held_on_main_for_beside, &main_waits),
                   asio::detached);
    asio::steady_timer pause(main);
    while (!beside_waits.load() || !main_waits.load()) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
  });
  beside.end_beside(loop.io);
  EXPECT_EQ(held_by_main_task.use_count(), 1);
  EXPECT_EQ(held_beside_for_main.use_count(), 1);
  EXPECT_EQ(held_by_task_beside.use_count(), 1);
  EXPECT_EQ(held_on_main_for_beside.use_count(), 1);
}

} // namespace
} // namespace quorvel::base

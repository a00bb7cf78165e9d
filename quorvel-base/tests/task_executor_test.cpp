#include "quorvel/base/runtime.h"

#include "quorvel/base/task_line.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace quorvel::base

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

enum class TaskPlace { Loop, GivenStrand, NewStrand, Elsewhere };

// Where a task starts when the main task asks for one, on a loop run by `loop_threads`.
TaskPlace place_of_task(unsigned loop_threads, bool given_strand) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const LoopStrand strand = asio::make_strand(io.get_executor());
  const asio::any_io_executor given =
      given_strand ? asio::any_io_executor(strand) : asio::any_io_executor(io.get_executor());
  TaskPlace place = TaskPlace::Elsewhere;
  auto main_task = [&]() -> asio::awaitable<Result<void>> {
    const asio::any_io_executor chosen = task_executor(given);
    const LoopStrand* found = chosen.target<LoopStrand>();
    if (chosen == asio::any_io_executor(io.get_executor())) {
      place = TaskPlace::Loop;
    } else if (found != nullptr) {
      place = *found == strand ? TaskPlace::GivenStrand : TaskPlace::NewStrand;
    }
    co_return ok();
  };
  EXPECT_TRUE(run_main_task(io, pool, "main", main_task(), loop_threads));
  return place;
}

TEST(TaskExecutor, TasksSkipTheStrandOnlyOnALoopOfOneThread) {
  struct Case {
    std::string name;
    unsigned loop_threads;
    bool given_strand;
    TaskPlace want;
  };
  const Case cases[] = {
      {"one thread, the loop given", 1, false, TaskPlace::Loop},
      {"one thread, a strand of the loop given", 1, true, TaskPlace::Loop},
      {"two threads, the loop given", 2, false, TaskPlace::NewStrand},
      {"two threads, a strand given", 2, true, TaskPlace::GivenStrand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_of_task(c.loop_threads, c.given_strand), c.want);
  }
}

// A loop nobody said runs on one thread may run on several: its tasks keep their strands.
TEST(TaskExecutor, ALoopNotRunByTheMainTaskKeepsStrands) {
  asio::io_context io(1);
  EXPECT_NE(task_executor(io.get_executor()).target<LoopStrand>(), nullptr);
}

enum class LineKind { TheLoop, AStrandOfIt };
enum class AskedFrom { TheLoopOutsideTheStrand, InsideTheStrand, APoolThread };

// Whether a thing done from `asked` counts as in the line of `line_kind`, on a loop run by
// `loop_threads`.
bool in_line(unsigned loop_threads, LineKind line_kind, AskedFrom asked) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const LoopStrand strand = asio::make_strand(io.get_executor());
  const asio::any_io_executor line = line_kind == LineKind::AStrandOfIt
                                         ? asio::any_io_executor(strand)
                                         : asio::any_io_executor(io.get_executor());
  bool answer = false;
  auto main_task = [&]() -> asio::awaitable<Result<void>> {
    switch (asked) {
    case AskedFrom::TheLoopOutsideTheStrand:
      answer = is_running_in_line(line);
      break;
    case AskedFrom::InsideTheStrand:
      answer = co_await asio::co_spawn(
          strand, [&]() -> asio::awaitable<bool> { co_return is_running_in_line(line); },
          asio::use_awaitable);
      break;
    case AskedFrom::APoolThread:
      answer = co_await run_blocking(pool, [&] { return is_running_in_line(line); });
      break;
    }
    co_return ok();
  };
  EXPECT_TRUE(run_main_task(io, pool, "main", main_task(), loop_threads));
  return answer;
}

TEST(TaskLine, TheLoopsThreadIsInLineOnlyOnALoopOfOneThread) {
  struct Case {
    std::string name;
    unsigned loop_threads;
    LineKind line;
    AskedFrom asked;
    bool want;
  };
  const Case cases[] = {
      {"one thread, the loop, on it", 1, LineKind::TheLoop, AskedFrom::TheLoopOutsideTheStrand,
       true},
      {"one thread, a strand, on the loop outside it", 1, LineKind::AStrandOfIt,
       AskedFrom::TheLoopOutsideTheStrand, true},
      {"one thread, a strand, inside it", 1, LineKind::AStrandOfIt, AskedFrom::InsideTheStrand,
       true},
      {"one thread, the loop, from the pool", 1, LineKind::TheLoop, AskedFrom::APoolThread, false},
      {"two threads, the loop, on it", 2, LineKind::TheLoop, AskedFrom::TheLoopOutsideTheStrand,
       false},
      {"two threads, a strand, on the loop outside it", 2, LineKind::AStrandOfIt,
       AskedFrom::TheLoopOutsideTheStrand, false},
      {"two threads, a strand, inside it", 2, LineKind::AStrandOfIt, AskedFrom::InsideTheStrand,
       true},
      {"two threads, a strand, from the pool", 2, LineKind::AStrandOfIt, AskedFrom::APoolThread,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_line(c.loop_threads, c.line, c.asked), c.want);
  }
}

// Once the main task has ended, its thread no longer runs the loop: it is out of its line.
TEST(TaskLine, TheThreadLeavesTheLineWhenTheMainTaskEnds) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto main_task = []() -> asio::awaitable<Result<void>> {
    co_return ok();
  };
  ASSERT_TRUE(run_main_task(io, pool, "main", main_task(), 1));
  EXPECT_FALSE(is_running_in_line(io.get_executor()));
}

} // namespace
} // namespace quorvel::base

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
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

} // namespace
} // namespace quorvel::base

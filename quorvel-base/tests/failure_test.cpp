/*
 * Puts a recording hook in place and checks that failures reach it from three places: a failed bug
 * check, an exception leaving a spawned task and one leaving a blocking step. The tasks run on an
 * io_context driven by the test itself, and their callbacks collect the results. The hook's list
 * is shared by the tests of the process, so the fixture empties it before each one.
 */
#include "quorvel/base/failure.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

// The recording hook captures nothing, so it reaches its list through this function and not
// through the fixture.
std::vector<Failure>& seen() {
  static std::vector<Failure> failures;
  return failures;
}

// Puts a hook that keeps what it is given in place for one test.
class FailureHookTest : public ::testing::Test {
protected:
  FailureHookTest() : previous_(set_failure_hook([](const Failure& f) { seen().push_back(f); })) {
    seen().clear();
  }
  // Hands back what the constructor got from set_failure_hook, so the recording hook stays in
  // place for one test only.
  ~FailureHookTest() override { set_failure_hook(previous_); }

private:
  FailureHook previous_;
};

TEST_F(FailureHookTest, AFailedBugCheckRunsTheHookAtItsPlaceAndThrows) {
  EXPECT_NO_THROW(check_bug(true, "holds"));
  EXPECT_TRUE(seen().empty());
  // The check must stay on the very next line, or the recorded line no longer matches.
  const unsigned line = __LINE__ + 1;
  EXPECT_THROW(check_bug(false, "the queue lost a block"), BugFound);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].message, "the queue lost a block");
  EXPECT_EQ(seen()[0].line, line);
  // Only the end of the path is compared, as the folders before it depend on how the compiler was
  // called.
  EXPECT_TRUE(seen()[0].file.ends_with("failure_test.cpp")) << seen()[0].file;
  EXPECT_NE(seen()[0].description.find("the queue lost a block"), std::string::npos);
}

// The co_return is never reached but makes this a coroutine. Without it the throw would happen in
// the call itself, before spawn had a task to run.
asio::awaitable<Result<int>> throwing_task() {
  throw std::runtime_error("the map was empty");
  co_return 1;
}

asio::awaitable<Result<int>> failing_check_task() {
  check_bug(false, "checked inside");
  co_return 1;
}

TEST_F(FailureHookTest, AnExceptionEscapingATaskRunsTheHookOnceWithThePlaceThatStartedIt) {
  asio::io_context io;
  std::vector<Result<int>> results;
  // The line expected below is that of the spawn call, not that of the throw inside the task.
  const unsigned line = __LINE__ + 1;
  spawn(io.get_executor(), "mapper", throwing_task(), [&](Result<int> r) { results.push_back(r); });
  spawn(io.get_executor(), "checker", failing_check_task(),
        [&](Result<int> r) { results.push_back(r); });
  io.run();
  ASSERT_EQ(results.size(), 2u);
  // Both exceptions end as failed results and do not come out of io.run().
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  // The bug check ran the hook itself; its task's end does not run it again.
  ASSERT_EQ(seen().size(), 2u);
  // The order in which the two tasks reach the hook is left open; the message tells which entry is
  // which.
  const bool escaped_first = seen()[0].message == "the map was empty";
  const Failure& escaped = seen()[escaped_first ? 0 : 1];
  EXPECT_EQ(escaped.message, "the map was empty");
  EXPECT_EQ(escaped.line, line);
  EXPECT_NE(escaped.description.find("std::runtime_error"), std::string::npos);
  EXPECT_EQ(seen()[escaped_first ? 1 : 0].message, "checked inside");
}

asio::awaitable<Result<int>> throwing_step(asio::thread_pool& pool) {
  co_return co_await run_blocking_step(pool.get_executor(),
                                       []() -> Result<int> { throw std::logic_error("no rows"); });
}

TEST_F(FailureHookTest, AnExceptionEscapingABlockingStepRunsTheHook) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Result<int>> result;
  spawn(io.get_executor(), "step", throwing_step(pool), [&](Result<int> r) { result = r; });
  io.run();
  // The hook's list has no lock, so it is read only after run() has returned and the result has
  // arrived from the pool.
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].message, "no rows");
}

} // namespace
} // namespace quorvel::base

/*
 * Checks the loop that runs one sync pass after another, with passes scripted by the tests. One
 * test runs 14 passes on a manual clock and compares the waits between them and the in-step mark;
 * the other stops the task in the middle of a pass. The loop owns the retry count and lends it to
 * each pass by reference, while the mark lives in the shared keeper.
 */
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include "../../rules_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a pass of the script does.
struct PassStep {
  base::Result<SyncPassOutcome> outcome;
  // Sets the retry count before the pass ends.
  std::optional<std::uint32_t> retry_count = std::nullopt;
};

// What the task was like when a pass began.
struct SeenPass {
  base::Clock::time_point at;
  bool in_step = false;
  std::uint32_t retry_count = 0;
};

asio::awaitable<base::Result<SyncPassOutcome>>
scripted_pass(const std::vector<PassStep>& steps, std::vector<SeenPass>& seen, base::Clock& clock,
              const RulesKeeper& keeper, std::uint32_t& retry_count) {
  // Noted before the step acts, so an entry shows what the pass before it left behind. The number
  // of entries also picks the step, and at() throws if the loop runs more passes than were
  // scripted.
  seen.push_back({clock.now(), keeper.in_step(), retry_count});
  const PassStep& step = steps.at(seen.size() - 1);
  if (step.retry_count) {
    // Writes into the loop's own counter, which lets a test reach a high count without that many
    // failures.
    retry_count = *step.retry_count;
  }
  co_return step.outcome;
}

base::Error failed() {
  return base::Error("the control plane does not answer");
}

TEST(RulesSyncTask, WaitsLongerAfterEachFailureAndEndsWithTheMembership) {
  asio::io_context io;
  asio::thread_pool files(1);
  base::ManualClock clock;
  auto keeper = std::make_shared<RulesKeeper>(testing::id_of(0xd0), testing::id_of(0xc0), files);
  std::vector<PassStep> steps;
  for (int i = 0; i < 10; ++i) {
    steps.push_back({failed()});
  }
  steps.push_back({SyncPassOutcome::InStep});
  steps.push_back({SyncPassOutcome::RunAgain});
  // The highest count there is: one more failure must not wrap it round to 0 and bring back the
  // short waits.
  steps.push_back({failed(), std::numeric_limits<std::uint32_t>::max()});
  // Without rules that count the device, the task ends here.
  steps.push_back({SyncPassOutcome::CheckMembership});
  std::vector<SeenPass> seen;
  RulesSyncPass pass = [&](std::uint32_t& retry_count) {
    return scripted_pass(steps, seen, clock, *keeper, retry_count);
  };
  // Kept in a named variable because the coroutine reads its captures through this lambda, which
  // must live until the run ends.
  auto task = [&]() -> asio::awaitable<base::Result<void>> {
    auto looping = run_rules_sync_loop(keeper, testing::id_of(0xd0), clock, pass);
    co_await std::move(looping);
    co_return base::ok();
  };
  // The expected waits add up to 467.5 seconds, well within the 30 minutes, and each is a multiple
  // of 100 ms.
  ASSERT_TRUE(transport::testing::run_in_clock_time(io, clock, task(), 100ms, 30min));
  ASSERT_EQ(seen.size(), steps.size());

  std::vector<base::Clock::duration> waits;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    waits.push_back(seen[i].at - seen[i - 1].at);
  }
  // The first nine failures wait 500 ms, doubled each time up to 8 s, and the tenth waits 60 s.
  // InStep waits 300 s, RunAgain does not wait, and the failure at the highest count waits 60 s
  // again.
  const std::vector<base::Clock::duration> expected = {500ms, 1s, 2s,  4s,   8s, 8s, 8s,
                                                       8s,    8s, 60s, 300s, 0s, 60s};
  EXPECT_EQ(waits, expected);
  // InStep sets the mark, RunAgain leaves it set, and the failure in pass 12, counting from 0,
  // clears it before pass 13 begins.
  EXPECT_TRUE(seen[11].in_step);
  EXPECT_TRUE(seen[12].in_step);
  EXPECT_FALSE(seen[13].in_step);
  EXPECT_EQ(seen[13].retry_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_FALSE(keeper->in_step());
}

asio::awaitable<base::Result<SyncPassOutcome>>
pass_that_goes_on_after_its_wait(base::Clock& clock) {
  // The stop ends this wait; the pass then goes on to an operation of its own before it ends.
  (void)co_await clock.wait_for(1h);
  // By default Asio throws operation_aborted from an operation awaited after the coroutine was
  // cancelled, so a pass can end with an exception here instead of its own error.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return failed();
}

// Turns the loop's plain awaitable into one with a result, as the spawn below takes its outcome in
// that form.
asio::awaitable<base::Result<void>> as_task(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return base::ok();
}

TEST(RulesSyncTask, AStopDuringAPassEndsTheTaskQuietly) {
  asio::io_context io;
  asio::thread_pool files(1);
  base::ManualClock clock;
  auto keeper = std::make_shared<RulesKeeper>(testing::id_of(0xd0), testing::id_of(0xc0), files);
  // Set beforehand, so the last check shows that the stopped loop clears it.
  keeper->set_in_step(true);
  int passes = 0;
  RulesSyncPass pass = [&clock, &passes](std::uint32_t&) {
    ++passes;
    return pass_that_goes_on_after_its_wait(clock);
  };
  base::StopSource tasks(io.get_executor());
  std::optional<base::Result<void>> ended;
  ::testing::internal::CaptureStderr();
  tasks.spawn("rules sync",
              as_task(run_rules_sync_loop(keeper, testing::id_of(0xd0), clock, std::move(pass))),
              [&ended](base::Result<void> result) { ended = std::move(result); });
  // Real time for the pass to begin. The manual clock is never moved, so the hour's wait can end
  // through the stop alone.
  io.run_for(20ms);
  ASSERT_TRUE(transport::testing::run(io, tasks.stop(base::SystemClock::instance(), 5s)));
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The stop must not be taken for a failure that is tried again: one pass, a good result and no
  // exception in the log.
  EXPECT_EQ(passes, 1);
  ASSERT_TRUE(ended.has_value()) << log;
  EXPECT_TRUE(*ended) << ended->error().chain_text();
  EXPECT_EQ(log.find("exception"), std::string::npos) << log;
  EXPECT_FALSE(keeper->in_step());
}

} // namespace
} // namespace quorvel::mesh

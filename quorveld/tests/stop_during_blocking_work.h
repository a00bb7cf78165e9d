#pragma once
// A task of the agent stopped while it waits for its blocking work: blocking work takes no
// stop, so the task learns of it only after the work is done, and must end quietly then.

#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::agent::testing {

// Sets a promise that holds blocking work once, at the latest when it goes out of scope: a test
// that fails before it lets the work go must not leave the pool's thread waiting for good.
class WorkRelease {
public:
  explicit WorkRelease(std::promise<void>& release) : release_(release) {}
  WorkRelease(const WorkRelease&) = delete;
  WorkRelease& operator=(const WorkRelease&) = delete;
  ~WorkRelease() { open(); }
  void open() {
    if (!std::exchange(is_open_, true)) {
      release_.set_value();
    }
  }

private:
  std::promise<void>& release_;
  bool is_open_ = false;
};

struct StoppedTask {
  // How the task ended; none when it did not end.
  std::optional<base::Result<void>> ended;
  // What was logged meanwhile.
  std::string log;
};

// Runs `task` as a task of a StopSource on `io` while all `threads` of `pool` are held, stops
// it once it has run into its blocking work, and only then lets the pool go on.
inline StoppedTask stop_during_blocking_work(boost::asio::io_context& io,
                                             boost::asio::thread_pool& pool, int threads,
                                             boost::asio::awaitable<base::Result<void>> task) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  for (int thread = 0; thread < threads; ++thread) {
    boost::asio::post(pool, [held] { held.wait(); });
  }
  StoppedTask stopped;
  ::testing::internal::CaptureStderr();
  base::StopSource tasks(io.get_executor());
  tasks.spawn("stopped task", std::move(task),
              [&stopped](base::Result<void> result) { stopped.ended = std::move(result); });
  io.restart();
  io.run_for(100ms);
  EXPECT_FALSE(stopped.ended.has_value()) << "the task ended before its blocking work was done";
  boost::asio::co_spawn(io, tasks.stop(base::SystemClock::instance(), 5s), boost::asio::detached);
  io.restart();
  io.run_for(20ms);
  release.set_value();
  for (int round = 0; round < 1000 && !stopped.ended; ++round) {
    io.restart();
    io.run_for(10ms);
  }
  stopped.log = ::testing::internal::GetCapturedStderr();
  return stopped;
}

// The task ended with the stop as its result, and logged no exception.
inline void expect_a_quiet_stop(const StoppedTask& stopped) {
  ASSERT_TRUE(stopped.ended.has_value()) << stopped.log;
  ASSERT_FALSE(*stopped.ended);
  EXPECT_TRUE(stopped.ended->error().is(base::ErrorKind::Cancelled))
      << stopped.ended->error().chain_text();
  EXPECT_EQ(stopped.log.find("exception"), std::string::npos) << stopped.log;
}

} // namespace quorvel::agent::testing

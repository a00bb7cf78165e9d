#pragma once
// Running coroutines in tests of the transport and of what is built on it.
//
// `run` drives an io_context until a task ends. Its real-time bound exists only to fail a
// hung test; no test relies on it for timing. Inside coroutines, gtest's ASSERT macros cannot
// return, so CO_ASSERT_* end the coroutine with `co_return` instead.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace quorvel::transport::testing {

inline constexpr std::chrono::seconds HUNG_TEST_LIMIT{60};

namespace detail {
// A spawned task's value must be default-constructible, which a Result is not.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
} // namespace detail

// Sets up logging once, from SPDLOG_LEVEL ("error" when unset), so a failing test can be
// rerun with the transport's trace.
void init_test_logging();

// Runs `task` on `io` and gives its value; fails the test (and gives nothing) if it has not
// ended within HUNG_TEST_LIMIT.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  init_test_logging();
  auto done =
      boost::asio::co_spawn(io, detail::optional_of(std::move(task)), boost::asio::use_future);
  auto give_up = std::chrono::steady_clock::now() + HUNG_TEST_LIMIT;
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the test hung";
      return std::nullopt;
    }
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return done.get();
}

// Runs `task` on `io` with time standing still between steps: everything ready runs, then
// `clock` moves on by `step`, until the task ended or `limit` of its time passed. Timers of
// seconds pass in no time, so loss recovery and timeouts are tested without waiting.
template <class T>
std::optional<T> run_in_clock_time(boost::asio::io_context& io, base::ManualClock& clock,
                                   boost::asio::awaitable<T> task,
                                   base::Clock::duration step = std::chrono::milliseconds(1),
                                   base::Clock::duration limit = std::chrono::minutes(10)) {
  init_test_logging();
  auto done =
      boost::asio::co_spawn(io, detail::optional_of(std::move(task)), boost::asio::use_future);
  auto give_up = std::chrono::steady_clock::now() + HUNG_TEST_LIMIT;
  for (base::Clock::duration passed{0};; passed += step) {
    io.restart();
    while (io.poll() > 0) {
    }
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return done.get();
    }
    if (passed > limit || std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the test did not end in time";
      return std::nullopt;
    }
    clock.advance(step);
  }
}

inline boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

inline bool run_in_clock_time(boost::asio::io_context& io, base::ManualClock& clock,
                              boost::asio::awaitable<void> task,
                              base::Clock::duration step = std::chrono::milliseconds(1),
                              base::Clock::duration limit = std::chrono::minutes(10)) {
  return run_in_clock_time(io, clock, ended(std::move(task)), step, limit).has_value();
}

inline bool run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  return run(io, ended(std::move(task))).has_value();
}

// Starts a helper task of a test; an exception that escapes it fails the test.
template <class Executor> void spawn(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) {
      ADD_FAILURE() << "a test task ended with an exception";
    }
  });
}

// Runs what is ready on `io` until nothing is left or `limit` passed; true when it ran out
// of work, which is what a closed endpoint must leave behind.
inline bool drain(boost::asio::io_context& io,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  io.restart();
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) {
      return true;
    }
  }
  return false;
}

} // namespace quorvel::transport::testing

#define CO_ASSERT_TRUE(condition)                                                                  \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ADD_FAILURE() << "expected: " #condition;                                                    \
      co_return;                                                                                   \
    }                                                                                              \
  } while (false)

// Ends the coroutine unless `result` holds a value, printing the error chain.
#define CO_ASSERT_OK(result)                                                                       \
  do {                                                                                             \
    if (!(result)) {                                                                               \
      ADD_FAILURE() << #result ": " << (result).error().chain_text();                              \
      co_return;                                                                                   \
    }                                                                                              \
  } while (false)

#pragma once
// Pieces the benchmarks share: an io_context on a thread of its own, the CPU time a thread
// has used, and closing an endpoint from such a thread.

#include "quorvel/transport/endpoint/endpoint.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <ctime>
#include <optional>
#include <thread>

namespace quorvel::transport::testing {

// The CPU time (user and system) a clock of `pthread_getcpuclockid` or `CLOCK_*` has counted.
inline double cpu_seconds(clockid_t clock) {
  timespec at{};
  clock_gettime(clock, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

inline clockid_t cpu_clock_of(std::thread& thread) {
  clockid_t clock{};
  pthread_getcpuclockid(thread.native_handle(), &clock);
  return clock;
}

// A future needs a value it can default-construct.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Closes `endpoint`; the task holds its own handle, so the caller's may go first.
inline boost::asio::awaitable<void> close_endpoint(Endpoint endpoint) {
  co_await endpoint.close();
}

// An io_context running on a thread of its own until destroyed.
struct IoThread {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] {
    io.run();
  }};

  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T> T run(boost::asio::awaitable<T> task) {
    return *boost::asio::co_spawn(io, optional_of(std::move(task)), boost::asio::use_future).get();
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  clockid_t cpu_clock() { return cpu_clock_of(thread); }
};

} // namespace quorvel::transport::testing

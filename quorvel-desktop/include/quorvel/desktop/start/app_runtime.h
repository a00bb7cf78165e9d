#pragma once
// The app's asynchronous runtime: an io_context run by worker threads of its own, so that the
// process's main thread stays free for the window loop, and a pool for blocking work. It
// lives as long as the app; going away it stops the io_context (ending whatever still waits
// there), joins its threads, then waits for the blocking work.

#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view STARTING_ASYNC_RUNTIME = "starting async runtime";

class AppRuntime {
public:
  // A runtime of `threads` workers (at least one). Fails with the system's error in context
  // STARTING_ASYNC_RUNTIME when a thread cannot be started.
  static base::Result<std::unique_ptr<AppRuntime>> start(std::size_t threads);
  // As many workers as the machine has cores, at least two.
  static std::size_t standard_threads();

  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;
  ~AppRuntime();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking() { return pool_; }
  // The rules keepers' file work, one file operation at a time.
  boost::asio::thread_pool& keeper_files() { return keeper_files_; }
  // Tasks of the app that outlive its window; they end with the runtime.
  base::StopSource& background_tasks() { return *background_tasks_; }

private:
  AppRuntime() = default;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::thread_pool pool_{2};
  boost::asio::thread_pool keeper_files_{1};
  std::vector<std::thread> workers_;
  // Destroyed first, once the io_context stopped.
  std::unique_ptr<base::StopSource> background_tasks_ =
      std::make_unique<base::StopSource>(io_.get_executor());
};

} // namespace quorvel::desktop

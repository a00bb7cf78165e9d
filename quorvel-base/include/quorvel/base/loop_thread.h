#pragma once
// A loop of a program beside its main one, on one thread of its own.
//
// A part that works on its own (a QUIC endpoint, say) runs there while the main loop does the
// rest, and the two meet only through hand-offs that each take one post. As on a main loop of
// one thread (see `run_main_task`), the tasks spawned on it run without strands and its thread
// is in its line (see `task_executor` and `is_running_in_line`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <span>
#include <thread>

namespace quorvel::base {

// Runs from its construction until `stop`; `on_start` runs first on the thread (to name it,
// say). Its owner ends it with `end_beside` once the main loop's run has ended, and destroys it
// after the main loop.
class LoopThread {
public:
  explicit LoopThread(std::function<void()> on_start = {});
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // Stops the thread, when `stop` did not.
  ~LoopThread();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Ends the loop's run after the handler it runs and waits for the thread; what is still
  // queued stays with the loop until it is destroyed.
  void stop();
  // Stops the thread, then destroys the tasks that this loop and `main` still hold, while both
  // loops live: a task left on either may point into the other (a task spawned here for one of
  // the main loop's tasks keeps the main loop's executor, one of the main loop's tasks keeps this
  // loop's sockets and timers), so neither loop's leftovers may outlive the other loop. `main`
  // must not be running.
  void end_beside(boost::asio::io_context& main);
  // The same for several loops beside `main`: all stop first, since a task left on one may
  // point into any of the others.
  static void end_all_beside(std::span<LoopThread* const> loops, boost::asio::io_context& main);

private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

} // namespace quorvel::base

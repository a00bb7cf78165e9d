#pragma once
// Running tasks: spawning without losing failures, blocking work off the event loop, and
// stopping a program's tasks within a bounded time.
//
// Every task is spawned through `spawn` or a `StopSource`, never with bare
// `asio::detached`, which would drop an escaped exception: here an exception that leaves a
// task is logged as a bug and reaches the owner as an error.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::base {

namespace asio = boost::asio;

// The executor a task runs on: a new strand of `executor`, `executor` itself when it is a strand
// already (one over another keeps nothing more in line), or, where `executor` belongs to a loop
// that `run_main_task` runs on one thread (or is a strand of one), that loop itself. On one
// thread every handler runs in line already, and a strand would only take each completion
// through a second queue, and its lock, before the task resumes.
asio::any_io_executor task_executor(const asio::any_io_executor& executor);

namespace detail {
// The error that stands for an exception that escaped the task started at `where`, after the
// failure hook has run for it.
Error escaped_exception(std::string_view task, std::exception_ptr exception,
                        const std::source_location& where);

template <class T>
asio::awaitable<std::optional<Result<T>>> wrap_task(asio::awaitable<Result<T>> task) {
  co_return co_await std::move(task);
}
} // namespace detail

// Starts `task` on a strand of `executor` (see `task_executor`); `on_done(Result<T>)` runs on
// that strand when it ends. `name` identifies the task in the log if it throws; an exception that
// escapes it runs the failure hook (base/failure.h) with `where` as its place.
//
// The strand keeps the task's parts in one line when the executor runs on several threads:
// the branches of an `||` and their cancellation slots, which are not thread-safe, would
// otherwise run and be touched on two threads at once.
template <class T, class Executor, class OnDone>
void spawn(Executor executor, std::string name, asio::awaitable<Result<T>> task, OnDone on_done,
           std::source_location where = std::source_location::current()) {
  asio::co_spawn(task_executor(executor), detail::wrap_task(std::move(task)),
                 [name = std::move(name), on_done = std::move(on_done),
                  where](std::exception_ptr exception, std::optional<Result<T>> result) mutable {
                   if (exception || !result) {
                     on_done(Result<T>(detail::escaped_exception(name, exception, where)));
                     return;
                   }
                   on_done(std::move(*result));
                 });
}

namespace detail {
// Starts `work` where `executor` runs it and completes `handler` (the awaiting coroutine) with
// its escaped exception, if any, on the coroutine's own executor, which counts the work as
// outstanding until then. A value the work returns goes to `value`, in the awaiting frame.
struct InitiateWork {
  template <class Handler, class Executor, class Work, class Value>
  void operator()(Handler handler, Executor executor, Work work, Value* value) const {
    auto resume_on = asio::prefer(asio::get_associated_executor(handler),
                                  asio::execution::outstanding_work.tracked);
    asio::post(executor, [handler = std::move(handler), resume_on = std::move(resume_on),
                          work = std::move(work), value]() mutable {
      std::exception_ptr escaped;
      try {
        if constexpr (std::is_void_v<Value>) {
          (void)value; // nothing to hand back
          work();
        } else {
          value->emplace(work());
        }
      } catch (...) {
        escaped = std::current_exception();
      }
      asio::post(resume_on, [handler = std::move(handler), escaped]() mutable {
        std::move(handler)(escaped);
      });
    });
  }
};

// The coroutine of `run_blocking`. g++ 12 destroys twice both the init-captures of a coroutine
// lambda made inside another coroutine and a temporary passed by value to a coroutine within a
// co_await expression, so `work` is taken by a plain function and travels on as the parameter
// of this coroutine, whose frame owns it until the work is handed on. The value waits in this
// frame: it need not be default-constructible.
template <class Value, class Executor, class Work>
asio::awaitable<Value> await_work(Executor executor, Work work) {
  if constexpr (std::is_void_v<Value>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        InitiateWork{}, asio::use_awaitable, executor, std::move(work),
        static_cast<void*>(nullptr));
  } else {
    std::optional<Value> value;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        InitiateWork{}, asio::use_awaitable, executor, std::move(work), &value);
    co_return std::move(*value);
  }
}
} // namespace detail

// Runs `work` on `executor`, an executor of a pool or a strand of one, and resumes the awaiting
// coroutine on its own executor; an exception that escapes `work` is thrown there. On a strand,
// the blocking work of one owner runs one piece at a time, in the order it was asked for.
// Started work runs to its end, and no cancellation is handed on to it: a cancellation of the
// awaiting coroutine takes effect at its next wait after this one.
template <class Executor, class Work>
  requires asio::execution::is_executor<Executor>::value
auto run_blocking(Executor executor, Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  return detail::await_work<std::invoke_result_t<Work&>>(std::move(executor), std::move(work));
}

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor. For SQLite,
// large file writes, libcurl easy calls, PAM and fork/exec: anything that blocks.
template <class Work>
auto run_blocking(asio::thread_pool& pool, Work work)
    -> asio::awaitable<std::invoke_result_t<Work&>> {
  return run_blocking(pool.get_executor(), std::move(work));
}

// As many threads as the machine has cores, at least two: what a program's io_context runs on
// unless it says otherwise.
unsigned machine_io_threads();

// Runs a program's main `task` on `io` with `threads` threads (at least one) until it ends,
// stops `io`, then waits for the blocking work on `pool`. Returns what the task returned (an
// escaped exception as its error). With one thread, the tasks spawned on `io` from then on
// run without strands (see `task_executor`): every handler of `io` runs on that thread, so
// no other thread may run `io` afterwards.
Result<void> run_main_task(asio::io_context& io, asio::thread_pool& pool, std::string name,
                           asio::awaitable<Result<void>> task,
                           unsigned threads = machine_io_threads());

// The program's stop source: each task it spawns gets a cancellation signal of its own (a
// slot holds one handler, so fanning out needs one signal per task). `stop` emits to all of
// them and waits a bounded time; tasks still running then are abandoned and reported by name.
//
// Must outlive its tasks' completion or be destroyed after the io_context stops running.
class StopSource {
public:
  explicit StopSource(asio::any_io_executor executor);
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;
  ~StopSource();

  // Spawns `task`; a failure other than cancellation is logged once, with the task's name,
  // under the target "quorvel::runtime".
  void spawn(std::string name, asio::awaitable<Result<void>> task,
             std::source_location where = std::source_location::current());

  // Spawns `task` on a strand of its own (see `spawn` above) and hands its result to
  // `on_done` on that strand.
  template <class T, class OnDone>
  void spawn(std::string name, asio::awaitable<Result<T>> task, OnDone on_done,
             std::source_location where = std::source_location::current()) {
    std::shared_ptr<Task> entry = add_task(name);
    if (!entry) {
      on_done(Result<T>(stopped_error()));
      return;
    }
    asio::co_spawn(entry->strand, detail::wrap_task(std::move(task)),
                   asio::bind_cancellation_slot(
                       entry->signal.slot(),
                       [this, entry, name = std::move(name), on_done = std::move(on_done), where](
                           std::exception_ptr exception, std::optional<Result<T>> result) mutable {
                         Result<T> outcome =
                             (exception || !result)
                                 ? Result<T>(detail::escaped_exception(name, exception, where))
                                 : std::move(*result);
                         entry->ended = true;
                         remove_task(entry);
                         on_done(std::move(outcome));
                       }));
  }

  // Cancels every task and waits until they have all ended or `grace` has passed on
  // `clock`. Returns how many tasks were still running (abandoned), which it logs with their
  // names. Later spawns fail with kind Cancelled at once.
  asio::awaitable<std::size_t> stop(Clock& clock, Clock::duration grace);

  bool is_stopping() const;
  std::size_t live_tasks() const;
  // The names of the running tasks, in the order they were spawned.
  std::vector<std::string> live_task_names() const;

private:
  // A running task. Its signal is emitted, and `ended` read and written, only on its strand:
  // a cancellation signal is not thread-safe.
  struct Task {
    Task(const asio::any_io_executor& executor, std::string name)
        : strand(task_executor(executor)), name(std::move(name)) {}
    asio::any_io_executor strand;
    const std::string name;
    asio::cancellation_signal signal;
    bool ended = false;
    // Its place in tasks_, so that a program with ten thousand tasks removes one without a
    // search. Guarded by mu_.
    std::list<std::shared_ptr<Task>>::iterator place;
  };

  // Null once stopping.
  std::shared_ptr<Task> add_task(std::string name);
  void remove_task(const std::shared_ptr<Task>& task);
  static Error stopped_error();
  asio::awaitable<void> wait_all_ended();

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::list<std::shared_ptr<Task>> tasks_;
  bool stopping_ = false;
  // Woken (cancelled) when the last task ends during a stop.
  std::unique_ptr<asio::steady_timer> all_ended_;
};

} // namespace quorvel::base

#include "quorvel/base/runtime.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/failure.h"
#include "quorvel/base/loop_thread.h"
#include "quorvel/base/packet_awake.h"
#include "quorvel/base/task_line.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {
const log::Logger& runtime_log() {
  static const log::Logger logger("quorvel::runtime");
  return logger;
}

asio::awaitable<void> stop_wait_within(asio::awaitable<void> ended, Clock& clock,
                                       Clock::duration grace) {
  using namespace awaitable_operators;
  (void)co_await (std::move(ended) || clock.wait_for(grace));
}

// Present in an io_context that `run_main_task` runs on one thread.
class OneThreadLoop : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;
  explicit OneThreadLoop(asio::execution_context& context) : service(context) {}

private:
  void shutdown() override {}
};

// The loop that `run_main_task` or a `LoopThread` runs on this thread alone, while it runs it.
// Asked on a send's hot path, where the loop's service registry, and its lock, would cost more than
// the answer.
thread_local const asio::io_context* one_thread_loop_here = nullptr;

// Marks the calling thread as the one that runs `io` alone, for as long as it lives.
struct OneThreadLoopHere {
  explicit OneThreadLoopHere(const asio::io_context* io) { one_thread_loop_here = io; }
  OneThreadLoopHere(const OneThreadLoopHere&) = delete;
  OneThreadLoopHere& operator=(const OneThreadLoopHere&) = delete;
  ~OneThreadLoopHere() { one_thread_loop_here = nullptr; }
};

// The io_context of `executor`, when it is an io_context's executor (tracking work or not).
asio::io_context* loop_of(const asio::any_io_executor& executor) {
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return &plain->context();
  }
  if (const auto* tracked = executor.target<Tracked>()) {
    return &tracked->context();
  }
  return nullptr;
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  asio::io_context* io = loop_of(executor);
  return io != nullptr && asio::has_service<OneThreadLoop>(*io);
}
} // namespace

bool is_running_in_line(const asio::any_io_executor& line) {
  if (const auto* strand = line.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread() || is_running_in_line(strand->get_inner_executor());
  }
  return one_thread_loop_here != nullptr && loop_of(line) == one_thread_loop_here;
}

asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
  if (runs_on_one_thread(executor)) {
    return executor;
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    if (runs_on_one_thread(strand->get_inner_executor())) {
      return strand->get_inner_executor();
    }
    return executor;
  }
  return asio::make_strand(executor);
}

Error detail::escaped_exception(std::string_view task, std::exception_ptr exception,
                                const std::source_location& where) {
  // A failed bug check ran the hook where it failed; anything else runs it here, on the thread
  // that learns of it.
  if (!is_bug_found(exception)) {
    run_failure_hook(failure_of_exception(exception, where));
  }
  std::string what = "unknown exception";
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  runtime_log().error("bug: the task {} ended with an exception: {}", task, what);
  return Error::of_kind(ErrorKind::Other, "internal failure in {}: {}", task, what);
}

StopSource::StopSource(asio::any_io_executor executor)
    : executor_(std::move(executor)), all_ended_(std::make_unique<asio::steady_timer>(executor_)) {}

StopSource::~StopSource() = default;

void StopSource::spawn(std::string name, asio::awaitable<Result<void>> task,
                       std::source_location where) {
  std::string label = name;
  spawn(
      std::move(name), std::move(task),
      [label = std::move(label)](Result<void> result) {
        if (!result && !result.error().is(ErrorKind::Cancelled)) {
          runtime_log().error("the task {} failed: {}", label, result.error().chain_text());
        }
      },
      where);
}

std::shared_ptr<StopSource::Task> StopSource::add_task(std::string name) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return nullptr;
  }
  std::shared_ptr<Task>& task =
      tasks_.emplace_back(std::make_shared<Task>(executor_, std::move(name)));
  task->place = std::prev(tasks_.end());
  return task;
}

void StopSource::remove_task(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  tasks_.erase(task->place);
  if (tasks_.empty() && stopping_) {
    all_ended_->cancel();
  }
}

Error StopSource::stopped_error() {
  return Error("the program is stopping", ErrorKind::Cancelled);
}

bool StopSource::is_stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::size_t StopSource::live_tasks() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

std::vector<std::string> StopSource::live_task_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(tasks_.size());
  for (const std::shared_ptr<Task>& task : tasks_) {
    names.push_back(task->name);
  }
  return names;
}

asio::awaitable<void> StopSource::wait_all_ended() {
  {
    std::lock_guard lock(mu_);
    if (tasks_.empty()) {
      co_return;
    }
    all_ended_->expires_at(asio::steady_timer::time_point::max());
  }
  (void)co_await all_ended_->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::size_t> StopSource::stop(Clock& clock, Clock::duration grace) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const std::shared_ptr<Task>& task : tasks_) {
      asio::post(task->strand, [task] {
        if (!task->ended) {
          task->signal.emit(asio::cancellation_type::terminal);
        }
      });
    }
  }
  // The caller is mostly a task being stopped itself, whose recorded stop would end a race of
  // its own at once: the wait it owes its tasks runs as a task of its own, which a later
  // cancellation of the caller still reaches.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<void> waiting = stop_wait_within(wait_all_ended(), clock, grace);
  co_await asio::co_spawn(executor, std::move(waiting), asio::use_awaitable);
  const std::vector<std::string> abandoned = live_task_names();
  if (!abandoned.empty()) {
    runtime_log().warn("{} tasks did not stop in time and are abandoned: {}", abandoned.size(),
                       fmt::join(abandoned, ", "));
  }
  co_return abandoned.size();
}

unsigned machine_io_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

Result<void> run_main_task(asio::io_context& io, asio::thread_pool& pool, std::string name,
                           asio::awaitable<Result<void>> task, unsigned threads) {
  if (threads <= 1) {
    (void)asio::use_service<OneThreadLoop>(io);
  }
  std::optional<Result<void>> outcome;
  spawn(io.get_executor(), std::move(name), std::move(task), [&](Result<void> result) {
    outcome = std::move(result);
    io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  const OneThreadLoopHere here(threads <= 1 ? &io : nullptr);
  if (threads <= 1) {
    run_awake_after_packets(io);
  } else {
    io.run();
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  pool.join();
  return outcome ? std::move(*outcome) : ok();
}

LoopThread::LoopThread(std::function<void()> on_start) {
  (void)asio::use_service<OneThreadLoop>(io_);
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this, on_start = std::move(on_start)] {
    if (on_start) {
      on_start();
    }
    const OneThreadLoopHere here(&io_);
    run_awake_after_packets(io_);
  });
}

LoopThread::~LoopThread() {
  stop();
}

void LoopThread::stop() {
  if (!thread_.joinable()) {
    return;
  }
  work_.reset();
  io_.stop();
  thread_.join();
}

namespace {

// Destroys what `io` still holds: its queued handlers, its sockets' and timers' pending
// operations. The loop stays usable for destroying its sockets and timers afterwards, and may be
// shut down again; its destructor does the same once more.
struct LeftoverTasks : asio::io_context {
  static void destroy(asio::io_context& io) {
    void (asio::execution_context::* const shut_down)() = &LeftoverTasks::shutdown;
    asio::execution_context& loop = io;
    (loop.*shut_down)();
  }
};

// A task destroyed on one loop hands the destruction of the coroutines it waited for to their
// own loop, so each crossing between the two loops takes one more round. A task here crosses
// at most twice (one of the main loop's waiting for the endpoint, which waits for the main
// loop); the rounds beyond that cost nothing.
constexpr int LEFTOVER_ROUNDS = 4;

} // namespace

void LoopThread::end_beside(asio::io_context& main) {
  LoopThread* const self = this;
  end_all_beside(std::span(&self, 1), main);
}

void LoopThread::end_all_beside(std::span<LoopThread* const> loops, asio::io_context& main) {
  for (LoopThread* loop : loops) {
    loop->stop();
  }
  for (int round = 0; round < LEFTOVER_ROUNDS; ++round) {
    for (LoopThread* loop : loops) {
      LeftoverTasks::destroy(loop->io_);
    }
    LeftoverTasks::destroy(main);
  }
}

} // namespace quorvel::base

#pragma once
// What a task is doing, in a few words ("reading a request", "shell"), as a text of the task's
// own: a problem report of a failure inside the task records it.
//
// A task gets a label by being started on an executor from `labelled_executor`; every piece of
// the task then runs with the label in view, on whichever thread runs it, and the task may
// replace it while it runs. Two tasks on one thread each see their own. What the task starts on
// its own executor (the branches of an `||`, tasks spawned with `this_coro::executor`) shares its
// label; work it hands to a pool (`run_blocking`) runs without one:
//
//     base::spawn(base::labelled_executor(executor, "reading a request"), "agent stream", ...);
//     ...
//     base::replace_task_label("shell"); // in the task, once it knows the request

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::base {

// The label of one task; its pieces may run on several threads (its branches, tasks it
// started), so it is read and replaced under a lock.
class TaskLabel {
public:
  explicit TaskLabel(std::string text) : text_(std::move(text)) {}

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The text if the lock is free now; none while another thread holds it. For a failure
  // report, which must never wait.
  std::optional<std::string> try_text() const {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      return std::nullopt;
    }
    return text_;
  }
  void replace(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

private:
  mutable std::mutex mu_;
  std::string text_; // guarded by mu_
};

// The label of the task whose piece runs on this thread now; none outside a labelled task.
std::optional<std::string> task_label();

// The same, without waiting: none also while the label is being read or replaced elsewhere.
std::optional<std::string> task_label_without_waiting();

// The label itself, for a failure handled on another thread (`try_text` there) while this one
// waits: a read of this thread's own state, which takes no lock and allocates nothing.
const TaskLabel* running_task_label();

// Replaces the label of the running task; false (and nothing changes) outside a labelled task.
bool replace_task_label(std::string text);

namespace detail {

// Puts `label` in view of this thread while it lives and restores what was there before, so a
// piece that runs inline inside another task's piece leaves that task's label as it was.
class TaskLabelScope {
public:
  explicit TaskLabelScope(const std::shared_ptr<TaskLabel>& label);
  TaskLabelScope(const TaskLabelScope&) = delete;
  TaskLabelScope& operator=(const TaskLabelScope&) = delete;
  ~TaskLabelScope();

private:
  TaskLabel* previous_;
};

template <class Function> struct LabelledFunction {
  std::shared_ptr<TaskLabel> label;
  Function function;

  void operator()() {
    const TaskLabelScope scope(label);
    std::move(function)();
  }
};

// An executor that runs each function with its task's label in view and is otherwise the
// executor it wraps: properties are asked of and set on that one.
class LabelledExecutor {
public:
  LabelledExecutor(boost::asio::any_io_executor inner, std::shared_ptr<TaskLabel> label) noexcept
      : inner_(std::move(inner)), label_(std::move(label)) {}

  template <class Property>
    requires boost::asio::can_query<const boost::asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, const Property&>::value
  LabelledExecutor require(const Property& property) const {
    return LabelledExecutor(boost::asio::require(inner_, property), label_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
  LabelledExecutor prefer(const Property& property) const {
    return LabelledExecutor(boost::asio::prefer(inner_, property), label_);
  }

  template <class Function> void execute(Function&& function) const {
    inner_.execute(
        LabelledFunction<std::decay_t<Function>>{label_, std::forward<Function>(function)});
  }

  friend bool operator==(const LabelledExecutor& a, const LabelledExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.label_ == b.label_;
  }
  friend bool operator!=(const LabelledExecutor& a, const LabelledExecutor& b) noexcept {
    return !(a == b);
  }

private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<TaskLabel> label_;
};

} // namespace detail

// `executor`, whose tasks carry a new label that starts as `text`. Each call makes a label of
// its own: start each task on an executor of its own call.
boost::asio::any_io_executor labelled_executor(boost::asio::any_io_executor executor,
                                               std::string text);

} // namespace quorvel::base

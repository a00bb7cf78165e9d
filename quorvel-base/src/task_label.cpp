#include "quorvel/base/task_label.h"

namespace quorvel::base {
namespace {

// The label of the task whose piece this thread runs; owned by the running piece.
thread_local TaskLabel* running_label = nullptr;

} // namespace

std::optional<std::string> task_label() {
  if (running_label == nullptr) {
    return std::nullopt;
  }
  return running_label->text();
}

std::optional<std::string> task_label_without_waiting() {
  if (running_label == nullptr) {
    return std::nullopt;
  }
  return running_label->try_text();
}

const TaskLabel* running_task_label() {
  return running_label;
}

bool replace_task_label(std::string text) {
  if (running_label == nullptr) {
    return false;
  }
  running_label->replace(std::move(text));
  return true;
}

namespace detail {

TaskLabelScope::TaskLabelScope(const std::shared_ptr<TaskLabel>& label) : previous_(running_label) {
  running_label = label.get();
}

TaskLabelScope::~TaskLabelScope() {
  running_label = previous_;
}

} // namespace detail

boost::asio::any_io_executor labelled_executor(boost::asio::any_io_executor executor,
                                               std::string text) {
  return detail::LabelledExecutor(std::move(executor),
                                  std::make_shared<TaskLabel>(std::move(text)));
}

} // namespace quorvel::base

#include "quorvel/desktop/term/shell_input.h"

#include <utility>

namespace quorvel::desktop {

bool ShellInputQueue::send(ShellInput input) {
  std::function<void()> waker;
  {
    const std::lock_guard lock(mutex_);
    if (receiver_closed_ || sender_closed_) {
      return false;
    }
    waiting_.push_back(std::move(input));
    waker = waker_;
  }
  if (waker) {
    waker();
  }
  return true;
}

std::optional<ShellInput> ShellInputQueue::take() {
  const std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    return std::nullopt;
  }
  ShellInput input = std::move(waiting_.front());
  waiting_.pop_front();
  return input;
}

bool ShellInputQueue::is_closed() const {
  const std::lock_guard lock(mutex_);
  return receiver_closed_ || (sender_closed_ && waiting_.empty());
}

void ShellInputQueue::close() {
  const std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  waiting_.clear();
  waker_ = nullptr;
}

void ShellInputQueue::close_sending() {
  std::function<void()> waker;
  {
    const std::lock_guard lock(mutex_);
    sender_closed_ = true;
    waker = waker_;
  }
  if (waker) {
    waker();
  }
}

void ShellInputQueue::set_waker(std::function<void()> waker) {
  const std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

} // namespace quorvel::desktop

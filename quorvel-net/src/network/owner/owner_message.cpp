#include "quorvel/net/network/owner/owner_message.h"

#include <utility>

namespace quorvel::net {

bool OwnerInbox::send(OwnerMessage message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    queue_.push_back(std::move(message));
  }
  arrived_.notify_one();
  return true;
}

std::optional<OwnerMessage> OwnerInbox::receive_until(base::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  arrived_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) {
    return std::nullopt;
  }
  OwnerMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::optional<OwnerMessage> OwnerInbox::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    return std::nullopt;
  }
  OwnerMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void OwnerInbox::close() {
  std::deque<OwnerMessage> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  arrived_.notify_all();
}

} // namespace quorvel::net

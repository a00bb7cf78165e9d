#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace detail {

class ScreenInputQueue : public std::enable_shared_from_this<ScreenInputQueue> {
public:
  explicit ScreenInputQueue(asio::any_io_executor executor)
      : executor_(executor), wake_(executor, asio::steady_timer::time_point::max()) {}

  void add_sender() {
    const std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    {
      const std::lock_guard lock(mutex_);
      --senders_;
      if (senders_ > 0) {
        return;
      }
    }
    wake();
  }
  void push(ScreenInputItem item) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      items_.push_back(std::move(item));
    }
    wake();
  }
  // An item, or whether the channel is over (no senders, nothing queued).
  std::optional<ScreenInputItem> pop(bool& over) {
    const std::lock_guard lock(mutex_);
    over = false;
    if (!items_.empty()) {
      ScreenInputItem item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    over = senders_ == 0 || closed_;
    return std::nullopt;
  }
  void close() {
    std::deque<ScreenInputItem> dropped;
    const std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Only on `executor_`; a push between the look at the queue and this wait cancels it from
  // there, after this wait has begun.
  asio::awaitable<void> sleep() {
    (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

private:
  void wake() {
    asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<ScreenInputItem> items_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

} // namespace detail

ScreenInputSender::ScreenInputSender(std::shared_ptr<detail::ScreenInputQueue> queue)
    : queue_(std::move(queue)) {
  queue_->add_sender();
}

ScreenInputSender::ScreenInputSender(const ScreenInputSender& other) : queue_(other.queue_) {
  if (queue_) {
    queue_->add_sender();
  }
}

ScreenInputSender& ScreenInputSender::operator=(const ScreenInputSender& other) {
  if (this != &other) {
    ScreenInputSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ScreenInputSender& ScreenInputSender::operator=(ScreenInputSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ScreenInputSender::~ScreenInputSender() {
  release();
}

void ScreenInputSender::release() {
  if (queue_) {
    queue_->remove_sender();
    queue_.reset();
  }
}

void ScreenInputSender::send(ScreenInputItem item) const {
  if (queue_) {
    queue_->push(std::move(item));
  }
}

ScreenInputReceiver::ScreenInputReceiver(std::shared_ptr<detail::ScreenInputQueue> queue)
    : queue_(std::move(queue)) {}

ScreenInputReceiver::~ScreenInputReceiver() {
  close();
}

asio::awaitable<std::optional<ScreenInputItem>> ScreenInputReceiver::receive() {
  for (;;) {
    bool over = false;
    auto item = queue_->pop(over);
    if (item || over) {
      co_return item;
    }
    co_await queue_->sleep();
  }
}

std::optional<ScreenInputItem> ScreenInputReceiver::try_receive() {
  bool over = false;
  return queue_->pop(over);
}

void ScreenInputReceiver::close() {
  if (queue_) {
    queue_->close();
  }
}

std::pair<ScreenInputSender, ScreenInputReceiver>
make_screen_input_channel(asio::any_io_executor receiving_on) {
  auto queue = std::make_shared<detail::ScreenInputQueue>(std::move(receiving_on));
  return {ScreenInputSender(queue), ScreenInputReceiver(queue)};
}

asio::awaitable<void> wait_until_input_closed(ScreenInputReceiver& input) {
  for (;;) {
    auto item = co_await input.receive();
    if (!item) {
      co_return;
    }
  }
}

} // namespace quorvel::mesh

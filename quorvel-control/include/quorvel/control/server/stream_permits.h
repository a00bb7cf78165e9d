#pragma once
// The streams of one connection in service at once. The connection's task waits for a permit
// before it accepts a stream; each stream's task gives its permit back when it ends, also
// after the connection's task has ended.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::control {

class StreamPermits {
public:
  StreamPermits(boost::asio::any_io_executor executor, std::size_t count)
      : free_(count), freed_(std::move(executor)) {}

  class Permit {
  public:
    explicit Permit(std::shared_ptr<StreamPermits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) {
        owner_->give_back();
      }
    }

  private:
    std::shared_ptr<StreamPermits> owner_;
  };

  // One waiter at a time: the connection's task.
  static boost::asio::awaitable<base::Result<Permit>> take(std::shared_ptr<StreamPermits> self) {
    for (;;) {
      {
        std::lock_guard lock(self->mu_);
        if (self->free_ > 0) {
          --self->free_;
          break;
        }
      }
      if (base::Result<void> woken = co_await self->freed_.wait(); !woken) {
        co_return woken.error();
      }
    }
    co_return Permit(std::move(self));
  }

  std::size_t free_count() const {
    std::lock_guard lock(mu_);
    return free_;
  }

private:
  void give_back() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.give();
  }

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::size_t free_;
  base::Notice freed_;
};

} // namespace quorvel::control

#pragma once
// A broadcast channel: one sending end, any number of receivers, a fixed number of slots.
//
// A sender never waits: a value goes into the next slot, and when every slot is taken the
// oldest value is dropped. Each receiver reads every value sent after it subscribed, in
// order; one that fell so far behind that values it had not read were dropped learns how
// many it missed (`BroadcastLagged`) and goes on with the oldest value still kept. Having no
// receiver is no failure. Values are copied to each receiver.
//
// Any thread may send; each receiver is read by one task at a time, which is woken through
// its own executor, never run by the sender.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <variant>

namespace quorvel::base {

// What a receiver that fell behind learns instead of the values it missed.
struct BroadcastLagged {
  std::uint64_t missed = 0;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};

template <class T> using BroadcastItem = std::variant<T, BroadcastLagged>;

inline constexpr std::string_view BROADCAST_CLOSED = "the broadcast channel closed";

namespace detail {
template <class T> struct BroadcastCore {
  explicit BroadcastCore(std::size_t slots) : slots(slots) {}

  const std::size_t slots;
  std::mutex mu;
  // Guarded by mu: the kept values, the number of the oldest, whether the sender went, and the
  // notices of the receivers.
  std::deque<T> kept;
  std::uint64_t first = 0;
  bool closed = false;
  std::list<Notice*> receivers;
};
} // namespace detail

template <class T> class BroadcastReceiver {
public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core,
                    boost::asio::any_io_executor executor)
      : core_(std::move(core)), notice_(std::make_unique<Notice>(std::move(executor))) {
    std::lock_guard lock(core_->mu);
    next_ = core_->first + core_->kept.size();
    entry_ = core_->receivers.insert(core_->receivers.end(), notice_.get());
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (core_) {
      std::lock_guard lock(core_->mu);
      core_->receivers.erase(entry_);
    }
  }

  // The next value, or how many were missed; waits while nothing new was sent. Fails with
  // kind ConnectionReset and BROADCAST_CLOSED once the sender went and every value was read,
  // and with kind Cancelled when the wait was cancelled.
  boost::asio::awaitable<Result<BroadcastItem<T>>> next() {
    for (;;) {
      {
        std::lock_guard lock(core_->mu);
        if (next_ < core_->first) {
          const std::uint64_t missed = core_->first - next_;
          next_ = core_->first;
          co_return BroadcastItem<T>(BroadcastLagged{missed});
        }
        if (next_ < core_->first + core_->kept.size()) {
          T value = core_->kept[next_ - core_->first];
          ++next_;
          co_return BroadcastItem<T>(std::move(value));
        }
        if (core_->closed) {
          co_return Error(std::string(BROADCAST_CLOSED), ErrorKind::ConnectionReset);
        }
      }
      if (Result<void> woken = co_await notice_->wait(); !woken) {
        co_return woken.error();
      }
    }
  }

private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  // A pointer, so that the receiver can move while the core points at the notice.
  std::unique_ptr<Notice> notice_;
  // The number of the next value to read.
  std::uint64_t next_ = 0;
  typename std::list<Notice*>::iterator entry_;
};

template <class T> class Broadcast {
public:
  explicit Broadcast(std::size_t slots)
      : core_(std::make_shared<detail::BroadcastCore<T>>(slots)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Receivers read what is kept and then fail with BROADCAST_CLOSED.
  ~Broadcast() {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    for (Notice* receiver : core_->receivers) {
      receiver->give();
    }
  }

  // Never waits; drops the oldest value when every slot is taken.
  void send(T value) {
    std::lock_guard lock(core_->mu);
    core_->kept.push_back(std::move(value));
    if (core_->kept.size() > core_->slots) {
      core_->kept.pop_front();
      ++core_->first;
    }
    for (Notice* receiver : core_->receivers) {
      receiver->give();
    }
  }

  // A receiver of the values sent from now on, woken on `executor`.
  BroadcastReceiver<T> subscribe(boost::asio::any_io_executor executor) const {
    return BroadcastReceiver<T>(core_, std::move(executor));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers.size();
  }

private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

} // namespace quorvel::base

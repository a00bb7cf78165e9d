#pragma once
// What a serial link shows its device page: the link's status, which only its device session
// writes, and the counters of the bytes that went each way.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

// Connecting -> Linked -> Waiting -> Connecting ..., or Connecting -> Waiting or Declined ->
// Connecting ...; a session never leaves the cycle on its own while its local side exists.
struct LinkStatus {
  // An attempt is under way; also the first status.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  // The port on the machine is open and bytes flow.
  struct Linked {
    friend bool operator==(const Linked&, const Linked&) = default;
  };
  // The last attempt failed or the open link ended, for the reason given; another follows.
  struct Waiting {
    std::string text;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // The machine refused, for the reason given; another attempt follows later.
  struct Declined {
    std::string text;
    friend bool operator==(const Declined&, const Declined&) = default;
  };

  std::variant<Connecting, Linked, Waiting, Declined> value;

  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// A link's status as the latest value: written by its session, read by anybody at any time.
// Each change counts up a version and wakes the one task that waits for changes.
class LinkStatusWatch {
public:
  explicit LinkStatusWatch(boost::asio::any_io_executor executor) : changed_(std::move(executor)) {}
  LinkStatusWatch(const LinkStatusWatch&) = delete;
  LinkStatusWatch& operator=(const LinkStatusWatch&) = delete;

  LinkStatus get() const {
    const std::lock_guard lock(mutex_);
    return status_;
  }
  // How many times the status was written.
  std::uint64_t version() const {
    const std::lock_guard lock(mutex_);
    return version_;
  }

  void publish(LinkStatus status) {
    {
      const std::lock_guard lock(mutex_);
      status_ = std::move(status);
      ++version_;
    }
    changed_.give();
  }

  // Completes once the status was written since the previous wait; one waiter at a time.
  // Fails with kind Cancelled when the wait is cancelled.
  boost::asio::awaitable<base::Result<void>> changed() { return changed_.wait(); }

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  LinkStatus status_{LinkStatus::Connecting{}};
  std::uint64_t version_ = 0;
  base::Notice changed_;
};

// Bytes of serial data sent to the machine and received from it. Only grow; read without a
// lock.
struct LinkCounters {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

} // namespace quorvel::mesh

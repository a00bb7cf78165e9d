#pragma once
// How a forwarded local port is doing, as its owner's page reads it: the link to the machine,
// the local connections it carries now, and whether the machine's port refused the last one.
// The forward and its bridges write it; anybody reads it at any time.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

// Local connections of one forward that may exist at once, those waiting for the machine or
// for a turn to carry data included.
inline constexpr std::uint32_t MOST_BRIDGED_CONNECTIONS = 256;

struct ForwardStatus {
  // An attempt to reach the machine is under way; also the first status.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // The machine could not be reached or was lost; the forward tries again.
  struct Broken {
    std::string text;
    friend bool operator==(const Broken&, const Broken&) = default;
  };
  // The machine refused the forward.
  struct Forbidden {
    std::string text;
    friend bool operator==(const Forbidden&, const Forbidden&) = default;
  };

  std::variant<Connecting, Connected, Broken, Forbidden> value;

  friend bool operator==(const ForwardStatus&, const ForwardStatus&) = default;
};

struct ForwardState {
  ForwardStatus status{ForwardStatus::Connecting{}};
  // Local connections admitted and not yet ended.
  std::uint32_t open = 0;
  // The machine could not reach its port for the local connection that ended last.
  bool refused = false;

  friend bool operator==(const ForwardState&, const ForwardState&) = default;
};

// The forward's state as the latest value. Each change counts up a version and wakes the one
// task that waits for changes; a write that changes nothing wakes nobody. When the forward
// stops, the watch is closed: its waiter wakes once more and finds `closed()`.
class ForwardStateWatch {
public:
  explicit ForwardStateWatch(boost::asio::any_io_executor executor)
      : changed_(std::move(executor)) {}
  ForwardStateWatch(const ForwardStateWatch&) = delete;
  ForwardStateWatch& operator=(const ForwardStateWatch&) = delete;

  ForwardState get() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  // How many times the state changed.
  std::uint64_t version() const {
    const std::lock_guard lock(mutex_);
    return version_;
  }

  // Completes once the state changed since the previous wait, or the watch was closed; one
  // waiter at a time. Fails with kind Cancelled when the wait is cancelled.
  boost::asio::awaitable<base::Result<void>> changed() { return changed_.wait(); }

  // Whether the forward stopped: nothing changes the state any more.
  bool closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }
  void close() {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      closed_ = true;
    }
    changed_.give();
  }

  // Replaces the status when it differs (by kind, and by text where it has one).
  void publish_status(ForwardStatus status) {
    change([&](ForwardState& state) {
      if (state.status == status) {
        return false;
      }
      state.status = std::move(status);
      return true;
    });
  }

  // Counts one more local connection, unless MOST_BRIDGED_CONNECTIONS are counted already.
  bool admit_connection() {
    bool admitted = false;
    change([&](ForwardState& state) {
      admitted = state.open < MOST_BRIDGED_CONNECTIONS;
      state.open += admitted ? 1 : 0;
      return admitted;
    });
    return admitted;
  }

  // An admitted connection ended; `refused` is whether the machine could not reach its port,
  // absent when the connection never carried anything.
  void connection_ended(std::optional<bool> refused) {
    change([&](ForwardState& state) {
      --state.open;
      if (refused) {
        state.refused = *refused;
      }
      return true;
    });
  }

private:
  template <class Change> void change(Change change) {
    {
      const std::lock_guard lock(mutex_);
      if (!change(state_)) {
        return;
      }
      ++version_;
    }
    changed_.give();
  }

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  ForwardState state_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  base::Notice changed_;
};

} // namespace quorvel::mesh

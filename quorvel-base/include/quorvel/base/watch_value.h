#pragma once
// A value that any thread may replace and any number of tasks watch for changes.
//
// Every replacement advances the value's version by one and wakes every waiting watcher; a
// watcher names the version it has seen and is woken once the value is newer. Watchers that
// look only now and then see just the latest value: versions in between are not kept. A
// setter never waits, and waiting tasks are resumed through their own executors.
//
// The owner may close the watch when the value can change no more (its setter is gone); the
// value stays readable, and watchers then learn it at once instead of waiting for good.

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::base {

template <class T> class WatchValue {
public:
  // The value with the version it has; 0 for the value the watch began with.
  struct Seen {
    T value;
    std::uint64_t version = 0;
    // No further change will come.
    bool closed = false;

    friend bool operator==(const Seen&, const Seen&) = default;
  };

  explicit WatchValue(T initial = T{}) : value_(std::move(initial)) {}
  WatchValue(const WatchValue&) = delete;
  WatchValue& operator=(const WatchValue&) = delete;

  Seen current() const {
    std::lock_guard lock(mu_);
    return Seen{value_, version_, closed_};
  }

  // Replaces the value, also by an equal one, and wakes every waiting watcher.
  void set(T value) {
    update([&](T& held) {
      held = std::move(value);
      return true;
    });
  }

  // Changes the value in place: `change(T&)` runs under the watch's lock, so that no other
  // setter comes between its look at the value and its change, and returns whether it changed
  // the value; only then does the version advance and every waiting watcher wake. `change` must
  // not use the watch itself. Returns what `change` returned.
  template <class Change> bool update(Change change) {
    std::vector<std::shared_ptr<Notice>> waiting;
    {
      std::lock_guard lock(mu_);
      if (!change(value_)) {
        return false;
      }
      ++version_;
      waiting.assign(watchers_.begin(), watchers_.end());
    }
    // Given outside the lock: a wait whose executor is shut down is destroyed inside `give`,
    // and it leaves the list under the lock on its way out.
    for (const std::shared_ptr<Notice>& watcher : waiting) {
      watcher->give();
    }
    return true;
  }

  // Says that no change will follow, and wakes every waiting watcher.
  void close() {
    std::vector<std::shared_ptr<Notice>> waiting;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiting.assign(watchers_.begin(), watchers_.end());
    }
    for (const std::shared_ptr<Notice>& watcher : waiting) {
      watcher->give();
    }
  }

  // The value once its version is no longer `seen` or the watch is closed; at once when it is
  // newer or closed already (a caller tells the two apart by the version). Fails
  // with kind Cancelled when the wait was cancelled first. The watch must outlive the wait.
  boost::asio::awaitable<Result<Seen>> changed_since(std::uint64_t seen) const {
    // Shared with a setter that is giving it while the wait goes.
    auto notice = std::make_shared<Notice>(co_await boost::asio::this_coro::executor);
    typename std::list<std::shared_ptr<Notice>>::iterator entry;
    {
      std::lock_guard lock(mu_);
      if (version_ != seen || closed_) {
        co_return Seen{value_, version_, closed_};
      }
      entry = watchers_.insert(watchers_.end(), notice);
    }
    // Leaves the list on every way out.
    struct Leave {
      const WatchValue& watch;
      typename std::list<std::shared_ptr<Notice>>::iterator entry;
      ~Leave() {
        std::lock_guard lock(watch.mu_);
        watch.watchers_.erase(entry);
      }
    } leave{*this, entry};
    for (;;) {
      if (Result<void> woken = co_await notice->wait(); !woken) {
        co_return woken.error();
      }
      std::lock_guard lock(mu_);
      if (version_ != seen || closed_) {
        co_return Seen{value_, version_, closed_};
      }
    }
  }

private:
  mutable std::mutex mu_;
  // Guarded by mu_: the value, its version, whether it is closed, and the notices of the
  // waiting watchers.
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  mutable std::list<std::shared_ptr<Notice>> watchers_;
};

} // namespace quorvel::base

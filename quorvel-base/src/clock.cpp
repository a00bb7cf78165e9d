#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::base {
namespace asio = boost::asio;

namespace {
Error cancelled_wait() {
  return Error("the wait was cancelled", ErrorKind::Cancelled);
}
} // namespace

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point instant) {
  return unix_time_ms(std::chrono::floor<std::chrono::milliseconds>(instant));
}

std::uint64_t unix_time_ms(std::chrono::sys_time<std::chrono::milliseconds> instant) {
  const auto since_epoch = instant.time_since_epoch().count();
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

std::uint64_t unix_time_ms() {
  return unix_time_ms(std::chrono::system_clock::now());
}

std::optional<std::chrono::system_clock::time_point>
instant_from_unix_ms(std::uint64_t unix_ms, std::chrono::system_clock::time_point now) {
  if (unix_ms < EARLIEST_OUTSIDE_UNIX_MS || unix_ms > unix_time_ms(now + OUTSIDE_INSTANT_AHEAD)) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(unix_ms)));
}

std::chrono::steady_clock::duration wait_of_ms(std::uint64_t ms,
                                               std::chrono::steady_clock::duration most) {
  // Compared in milliseconds, where any count fits, before the count becomes nanoseconds.
  const auto most_ms = std::chrono::duration_cast<std::chrono::milliseconds>(most);
  if (most_ms.count() <= 0 || ms >= static_cast<std::uint64_t>(most_ms.count())) {
    return most;
  }
  return std::chrono::milliseconds(ms);
}

std::chrono::seconds seconds_of(std::uint64_t seconds, std::chrono::seconds most) {
  if (most.count() <= 0 || seconds >= static_cast<std::uint64_t>(most.count())) {
    return most;
  }
  return std::chrono::seconds(seconds);
}

Clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

asio::awaitable<Result<void>> SystemClock::wait_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [code] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return cancelled_wait();
  }
  co_return ok();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::Waiter {
  time_point deadline;
  asio::steady_timer timer;
  bool due = false;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : now_(std::chrono::hours(1000)), wall_now_(wall_start) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_now_;
}

asio::awaitable<Result<void>> ManualClock::wait_until(time_point deadline) {
  // The executor first: g++ 12 miscompiles a co_await inside an aggregate initializer.
  auto executor = co_await asio::this_coro::executor;
  Waiter waiter{deadline, asio::steady_timer(executor)};
  waiter.timer.expires_at(asio::steady_timer::time_point::max());
  std::list<Waiter*>::iterator entry;
  {
    std::lock_guard lock(mu_);
    if (deadline <= now_) {
      co_return ok();
    }
    entry = waiters_.insert(waiters_.end(), &waiter);
  }
  // Whatever ends the wait, the waiter leaves the list before its frame goes away.
  struct Unlink {
    ManualClock& clock;
    std::list<Waiter*>::iterator entry;
    bool linked = true;
    ~Unlink() {
      std::lock_guard lock(clock.mu_);
      if (linked) {
        clock.waiters_.erase(entry);
      }
    }
  } unlink{*this, entry};
  (void)co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool due = false;
  {
    std::lock_guard lock(mu_);
    due = waiter.due;
  }
  if (!due) {
    co_return cancelled_wait();
  }
  co_return ok();
}

void ManualClock::advance(duration delay) {
  std::lock_guard lock(mu_);
  now_ += delay;
  wall_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
  release_due_locked();
}

void ManualClock::release_due_locked() {
  for (Waiter* waiter : waiters_) {
    if (!waiter->due && waiter->deadline <= now_) {
      waiter->due = true;
      // A deadline in the past rather than a cancel: a waiter listed but not yet waiting on its
      // timer then finds it expired as soon as it waits.
      waiter->timer.expires_at(asio::steady_timer::time_point::min());
    }
  }
}

std::size_t ManualClock::pending_waits() const {
  std::lock_guard lock(mu_);
  std::size_t pending = 0;
  for (const Waiter* waiter : waiters_) {
    pending += waiter->due ? 0 : 1;
  }
  return pending;
}

} // namespace quorvel::base

#pragma once
// Time as protocol code sees it.
//
// Code that waits or reads the time takes a `Clock&` instead of building timers or reading
// `steady_clock`, so that tests drive long timers with a `ManualClock` and never sleep.
// Waits race other operations with Asio's awaitable operators; the loser is cancelled:
//
//     auto got = co_await (read_frame(stream) || clock.wait_for(STREAM_IDLE_TIMEOUT));

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace quorvel::base {

// Milliseconds since 1970-01-01 00:00:00 UTC, truncated; 0 for an instant before 1970.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point instant);
// The same for a time in milliseconds, such as a file's, which may lie past 2262.
std::uint64_t unix_time_ms(std::chrono::sys_time<std::chrono::milliseconds> instant);
// The same for the system's wall clock now.
std::uint64_t unix_time_ms();

// Times that come from outside (a peer's record, a stored file, a row of a store) in
// milliseconds since 1970 become chrono values only through the two functions below, which
// never convert a count that overflows the clocks' nanoseconds.

// The earliest instant taken from outside: 2020-01-01 00:00:00 UTC.
inline constexpr std::uint64_t EARLIEST_OUTSIDE_UNIX_MS = 1'577'836'800'000;
// How far past the wall clock an instant from outside may lie.
inline constexpr std::chrono::hours OUTSIDE_INSTANT_AHEAD{24};

// The instant `unix_ms` names, when it says when something happened: nullopt before
// `EARLIEST_OUTSIDE_UNIX_MS` or more than `OUTSIDE_INSTANT_AHEAD` past `now`.
std::optional<std::chrono::system_clock::time_point>
instant_from_unix_ms(std::uint64_t unix_ms, std::chrono::system_clock::time_point now);

// A wait of `ms` milliseconds, such as the time left until a stored expiry, cut at `most`.
std::chrono::steady_clock::duration wait_of_ms(std::uint64_t ms,
                                               std::chrono::steady_clock::duration most);
// A count of seconds from outside (a peer's answer, a setting), cut at `most`.
std::chrono::seconds seconds_of(std::uint64_t seconds, std::chrono::seconds most);

class Clock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for the `*_ms` fields of records.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // Completes when `now()` reaches `deadline`. Returns kind Cancelled if the wait was
  // cancelled first (its task stopped, or it lost a race).
  virtual boost::asio::awaitable<Result<void>> wait_until(time_point deadline) = 0;

  boost::asio::awaitable<Result<void>> wait_for(duration delay) {
    return wait_until(now() + delay);
  }
  std::uint64_t unix_time_ms() const { return base::unix_time_ms(wall_now()); }
};

// The real clocks, with timers on the awaiting coroutine's executor.
class SystemClock final : public Clock {
public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<Result<void>> wait_until(time_point deadline) override;

  // One instance serves a whole program.
  static SystemClock& instance();
};

// A clock that moves only when a test calls `advance`. Waits whose deadline has been reached
// complete on the next run of their executor; cancellation is honoured as with timers.
class ManualClock final : public Clock {
public:
  // Starts at an arbitrary fixed instant, with the wall clock at `wall_start`.
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::hours(490'000)));

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<Result<void>> wait_until(time_point deadline) override;

  // Moves both clocks forward and releases every wait whose deadline is now reached.
  void advance(duration delay);
  // How many waits are pending; lets a test check that a task is parked on the clock.
  std::size_t pending_waits() const;

  struct Waiter;

private:
  void release_due_locked(); // needs mu_

  mutable std::mutex mu_;
  // Guarded by mu_.
  time_point now_;
  std::chrono::system_clock::time_point wall_now_;
  std::list<Waiter*> waiters_;
};

} // namespace quorvel::base

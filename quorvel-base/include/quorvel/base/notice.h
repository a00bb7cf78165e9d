#pragma once
// A notice that any thread may give and one task awaits.
//
// Givers never block on the waiter and never run it: a waiting task is resumed through its
// own executor. Notices given while nobody waits merge into one, which the next wait takes
// at once. Used where a change made on one thread must wake a task on another (a relay map
// changed by its owners, a connection that is asked to report now).

#include "quorvel/base/error.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvel::base {

namespace detail {
// The waits parked on the notices of one execution context (notice.cpp).
class ParkedWaits;
} // namespace detail

class Notice {
public:
  // Waits complete on `executor` when their handler has no executor of its own.
  explicit Notice(boost::asio::any_io_executor executor);
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;
  // A wait still parked goes with the notice (its task's frame with it).
  ~Notice();

  // Wakes the waiting task, or leaves the notice for the next wait.
  void give();
  // Completes once a notice was given since the previous wait took one. Fails with kind
  // Cancelled when the wait was cancelled first, or at once when its task was told to stop
  // before it began. One wait at a time; the notice must outlive it.
  boost::asio::awaitable<Result<void>> wait();

private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  void park(Handler handler);

  // Set once.
  boost::asio::any_io_executor executor_;
  detail::ParkedWaits* parked_;

  std::mutex mu_;
  // Guarded by mu_: a notice not yet taken, and the parked wait with its id.
  bool pending_ = false;
  std::optional<Handler> waiting_;
  std::uint64_t waits_ = 0;
};

} // namespace quorvel::base

#include "quorvel/base/notice.h"

#include "quorvel/base/deliver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::base {

namespace asio = boost::asio;

void Notice::give() {
  std::optional<Handler> waiter;
  {
    std::lock_guard lock(mu_);
    if (!waiting_) {
      pending_ = true;
      return;
    }
    waiter = std::move(waiting_);
    waiting_.reset();
  }
  deliver(std::move(*waiter), executor_, boost::system::error_code{});
}

void Notice::park(Handler handler) {
  std::unique_lock lock(mu_);
  if (pending_) {
    pending_ = false;
    // Delivered outside the lock: the woken task may wait again at once.
    lock.unlock();
    deliver(std::move(handler), executor_, boost::system::error_code{});
    return;
  }
  const std::uint64_t wait_id = ++waits_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // Runs where the cancellation is emitted; the wait may have been woken meanwhile, which
    // its id tells.
    slot.assign([this, wait_id](asio::cancellation_type) {
      std::optional<Handler> cancelled;
      {
        std::lock_guard lock(mu_);
        if (!waiting_ || waits_ != wait_id) {
          return;
        }
        cancelled = std::move(waiting_);
        waiting_.reset();
      }
      deliver(std::move(*cancelled), executor_,
              boost::system::error_code(asio::error::operation_aborted));
    });
  }
  waiting_.emplace(std::move(handler));
}

asio::awaitable<Result<void>> Notice::wait() {
  // A stop that found the task between two waits is recorded on it but told to no wait begun
  // later; a notice taken at once and followed by another wait, as a receiver that read its
  // value without waiting does, would otherwise wait on unaware of it.
  if (const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      state.cancelled() != asio::cancellation_type::none) {
    co_return Error("the wait was cancelled", ErrorKind::Cancelled);
  }
  // The initiation points to the notice rather than holding anything: g++ 12 may destroy a
  // temporary in a co_await operand twice.
  Notice* notice = this;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [code] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [notice](auto handler) { notice->park(Handler(std::move(handler))); }, token);
  if (code) {
    co_return Error("the wait was cancelled", ErrorKind::Cancelled);
  }
  co_return ok();
}

} // namespace quorvel::base

#include "quorvel/base/notice.h"

#include "quorvel/base/deliver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::base {

namespace asio = boost::asio;

namespace detail {

using ParkedHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// The waits parked on the notices of one execution context, their executor's. A parked wait owns
// its task's frame, which often owns the notice (through what it waits on): nothing else would ever
// destroy the two. So, as the context's own operations are, they are destroyed when the context
// shuts down (an io_context does before it goes), and a wait parked after that is not kept.
class ParkedWaits final : public asio::execution_context::service {
public:
  // Takes the parked wait `wait` of `notice` out of it; none when it was woken meanwhile.
  using Take = std::optional<ParkedHandler> (*)(Notice* notice, std::uint64_t wait);

  static asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // The service of the context `executor` runs in: a notice's, which its waiting tasks share.
  static ParkedWaits& of(const asio::any_io_executor& executor) {
    return asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
  }

  // False once the context has shut down: the wait is then not to be parked.
  bool add(Notice* notice, std::uint64_t wait, Take take) {
    const std::lock_guard lock(mu_);
    if (shut_down_) {
      return false;
    }
    parked_.emplace(std::pair{notice, wait}, take);
    return true;
  }

  void remove(Notice* notice, std::uint64_t wait) {
    const std::lock_guard lock(mu_);
    parked_.erase(std::pair{notice, wait});
  }

private:
  void shutdown() override {
    std::map<std::pair<Notice*, std::uint64_t>, Take> parked;
    {
      const std::lock_guard lock(mu_);
      shut_down_ = true;
      parked.swap(parked_);
    }
    std::vector<ParkedHandler> abandoned;
    for (const auto& [wait, take] : parked) {
      if (std::optional<ParkedHandler> handler = take(wait.first, wait.second)) {
        abandoned.push_back(std::move(*handler));
      }
    }
    // Destroyed outside every lock: a frame that goes may take its notice with it.
    abandoned.clear();
  }

  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::pair<Notice*, std::uint64_t>, Take> parked_;
  bool shut_down_ = false;
};

asio::execution_context::id ParkedWaits::id;

} // namespace detail

using detail::ParkedHandler;
using detail::ParkedWaits;

Notice::Notice(asio::any_io_executor executor)
    : executor_(std::move(executor)), parked_(&ParkedWaits::of(executor_)) {}

Notice::~Notice() {
  std::optional<Handler> waiter;
  std::uint64_t wait = 0;
  {
    const std::lock_guard lock(mu_);
    waiter = std::move(waiting_);
    waiting_.reset();
    wait = waits_;
  }
  if (waiter) {
    // Parked and not taken by its context's shutdown, which is then still to come.
    parked_->remove(this, wait);
  }
}

void Notice::give() {
  std::optional<Handler> waiter;
  std::uint64_t wait = 0;
  {
    std::lock_guard lock(mu_);
    if (!waiting_) {
      pending_ = true;
      return;
    }
    waiter = std::move(waiting_);
    waiting_.reset();
    wait = waits_;
  }
  parked_->remove(this, wait);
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
  ParkedWaits& parked = *parked_;
  const bool kept = parked.add(this, wait_id, [](Notice* notice, std::uint64_t wait) {
    std::optional<Handler> taken;
    const std::lock_guard taking(notice->mu_);
    if (notice->waiting_ && notice->waits_ == wait) {
      taken = std::move(notice->waiting_);
      notice->waiting_.reset();
    }
    return taken;
  });
  if (!kept) {
    // Its context has shut down: the wait goes with the handler, when this returns.
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // Runs where the cancellation is emitted; the wait may have been woken meanwhile, which
    // its id tells.
    slot.assign([this, wait_id, &parked](asio::cancellation_type) {
      std::optional<Handler> cancelled;
      {
        std::lock_guard lock(mu_);
        if (!waiting_ || waits_ != wait_id) {
          return;
        }
        cancelled = std::move(waiting_);
        waiting_.reset();
      }
      parked.remove(this, wait_id);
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

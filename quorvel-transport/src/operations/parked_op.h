#pragma once
// An asynchronous operation parked in strand-owned state until it can complete.
//
// Operations start through `start_on_strand`, which connects the caller's cancellation slot at
// once, on the caller's side, to a signal that only the strand emits and only the strand
// assigns. A cancellation emitted at any time after the start is posted to the strand behind
// the start itself, so it finds the operation parked (or already completed), never a slot that
// is not assigned yet, and the strand's slot is never touched by two threads.
//
// The operation's handler is kept type-erased; completing it never runs it inline, so a
// completion cannot re-enter the state that completes it. A cancellation that reaches the
// strand runs `on_cancel` only if that same operation is still parked. A completion is one
// post to the strand, then the handler's executor.

#include "quorvel/base/deliver.h"
#include "quorvel/base/ring_queue.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace quorvel::transport::detail {

namespace asio = boost::asio;

// The completion token for awaiting a task co_spawned onto a strand that runs to its end: one
// that ends without waiting, or a close that must not stop halfway. No cancellation is handed
// on to it: Asio's co_spawn would forward one to the strand by a pointer into its completion
// handler, which is gone when the task ends first, so the stop of a coroutine awaiting here
// could call into freed memory.
inline auto to_its_end_on_strand() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// Identifies each parking across all operations, so a late cancellation finds nothing.
inline std::uint64_t next_parking_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

using base::deliver;

// A handler whose cancellation slot belongs to the strand. Made on the caller's side, it
// hands the caller's slot a callback that posts each cancellation to the strand, where the
// signal behind this handler's own slot is emitted; what parks the handler assigns that slot
// on the strand too. Running the handler clears the caller's slot where it runs, which is
// where the caller emits it from.
template <class Handler> class StrandCancellable {
public:
  using cancellation_slot_type = asio::cancellation_slot;

  StrandCancellable(Handler handler, const asio::any_io_executor& strand)
      : handler_(std::move(handler)) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      signal_ = std::make_shared<asio::cancellation_signal>();
      slot.assign([signal = signal_, strand](asio::cancellation_type type) {
        asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
  }

  cancellation_slot_type get_cancellation_slot() const noexcept {
    return signal_ ? signal_->slot() : cancellation_slot_type();
  }

  const Handler& get() const noexcept { return handler_; }

  template <class... Args> void operator()(Args&&... args) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.clear();
    }
    std::move(handler_)(std::forward<Args>(args)...);
  }

private:
  Handler handler_;
  // Shared with the caller's slot, whose posts may still be on their way to the strand.
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Runs `start(handler)` on `strand`, `handler` made cancellable there at any time from now on.
// Every operation that may park in the strand's state starts this way.
template <class Handler, class Start>
void start_on_strand(const asio::any_io_executor& strand, Handler handler, Start start) {
  StrandCancellable<Handler> cancellable(std::move(handler), strand);
  asio::post(strand, [start = std::move(start), handler = std::move(cancellable)]() mutable {
    start(std::move(handler));
  });
}

template <class Signature> class ParkedOp;

template <class... Args> class ParkedOp<void(Args...)> {
public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  ParkedOp() = default;
  ParkedOp(ParkedOp&&) noexcept = default;
  // Boost 1.81's move assignment of a type-erased handler wraps the handler in one more layer
  // each time, and a queue that erases from its middle moves its operations by assignment:
  // handlers are moved by construction only.
  ParkedOp& operator=(ParkedOp&& other) noexcept {
    handler_.reset();
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
    executor_ = std::move(other.executor_);
    generation_ = std::exchange(other.generation_, 0);
    return *this;
  }

  bool is_parked() const { return handler_.has_value(); }

  // Parks `handler`, on `strand`. `on_cancel(generation)` is called on `strand` when the
  // handler's slot asks for cancellation while this operation is still parked; the slot is
  // assigned here, so it must be one only the strand emits (see `start_on_strand`); it normally
  // completes the operation with `operation_aborted`. `on_cancel` must stay callable as long as the
  // strand runs (it holds a weak pointer to its state).
  template <class OnCancel>
  void park(Handler handler, asio::any_io_executor strand, OnCancel on_cancel) {
    executor_ = strand;
    generation_ = next_parking_id();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, on_cancel = std::move(on_cancel),
                   generation = generation_](asio::cancellation_type) {
        asio::post(strand, [on_cancel, generation] { on_cancel(generation); });
      });
    }
    handler_.emplace(std::move(handler));
  }

  // The id of the current parking; 0 when nothing is parked.
  std::uint64_t generation() const { return generation_; }

  // Completes the parked operation with `args`, never inline; does nothing if none is
  // parked.
  void complete(Args... args) {
    if (!handler_) {
      return;
    }
    Handler handler = std::move(*handler_);
    handler_.reset();
    generation_ = 0;
    // Here, on the strand that assigned and emits it: a cancellation still on its way finds
    // an empty slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.clear();
    }
    deliver(std::move(handler), executor_, std::move(args)...);
  }

private:
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  std::uint64_t generation_ = 0;
};

// Completes `handler` at once with `args`, never inline: first back through `strand`, so the
// state that completes it is left consistent, then on the handler's own executor.
template <class Handler, class... Args>
void complete_now(Handler handler, const asio::any_io_executor& strand, Args... args) {
  deliver(std::move(handler), strand, std::move(args)...);
}

// Several parked operations of one kind, completed first come, first served.
template <class Signature> class ParkedQueue {
public:
  bool empty() const { return ops_.empty(); }

  template <class OnCancel>
  void park(typename ParkedOp<Signature>::Handler handler, asio::any_io_executor strand,
            OnCancel on_cancel) {
    ops_.emplace_back();
    ops_.back().park(std::move(handler), std::move(strand), std::move(on_cancel));
  }

  // The generation of the most recently parked operation, to pass to `cancel`.
  std::uint64_t last_generation() const { return ops_.back().generation(); }

  template <class... Args> void complete_front(Args&&... args) {
    if (ops_.empty()) {
      return;
    }
    ParkedOp<Signature> op = std::move(ops_.front());
    ops_.pop_front();
    op.complete(std::forward<Args>(args)...);
  }

  template <class... Args> void complete_all(const Args&... args) {
    while (!ops_.empty()) {
      complete_front(args...);
    }
  }

  // Completes the operation parked with `generation`, if it still waits.
  template <class... Args> void cancel(std::uint64_t generation, Args&&... args) {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].is_parked() && ops_[i].generation() == generation) {
        ParkedOp<Signature> op = std::move(ops_[i]);
        ops_.erase(i);
        op.complete(std::forward<Args>(args)...);
        return;
      }
    }
  }

private:
  base::RingQueue<ParkedOp<Signature>> ops_;
};

} // namespace quorvel::transport::detail

// The handler's executor, allocator and the rest are its inner handler's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, quorvel::transport::detail::StrandCancellable<Handler>,
                               DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const quorvel::transport::detail::StrandCancellable<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.get());
  }

  static auto get(const quorvel::transport::detail::StrandCancellable<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.get(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.get(), c);
  }
};

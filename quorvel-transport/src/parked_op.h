#pragma once
// An asynchronous operation parked in strand-owned state until it can complete.
//
// The operation's handler is kept type-erased; completing it never runs it inline, so a
// completion cannot re-enter the state that completes it. A cancellation requested through the
// handler's slot is carried to the strand, where `on_cancel` runs only if that same operation is
// still parked. Parking and completing allocate nothing of their own: the cancellation
// callback lives in the slot's memory, and a completion is one post to the strand, then the
// handler's executor.

#include "quorvel/base/deliver.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>

namespace quorvel::transport::detail {

namespace asio = boost::asio;

// Identifies each parking across all operations, so a late cancellation finds nothing.
inline std::uint64_t next_parking_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

using base::deliver;

template <class Signature> class ParkedOp;

template <class... Args> class ParkedOp<void(Args...)> {
public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  bool is_parked() const { return handler_.has_value(); }

  // Parks `handler`. `on_cancel(generation)` is called on `strand` when the handler's slot
  // asks for cancellation while this operation is still parked; it normally completes the
  // operation with `operation_aborted`. `on_cancel` must stay callable as long as the strand
  // runs (it holds a weak pointer to its state).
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
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->is_parked() && it->generation() == generation) {
        ParkedOp<Signature> op = std::move(*it);
        ops_.erase(it);
        op.complete(std::forward<Args>(args)...);
        return;
      }
    }
  }

private:
  std::deque<ParkedOp<Signature>> ops_;
};

} // namespace quorvel::transport::detail

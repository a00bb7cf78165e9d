#pragma once
// A background action whose outcome is a value rather than a text: the page keeps the slot and
// the task, and takes the value on a later frame.
//
//     page (window thread)    start_outcome_action(executor, action, repaint)
//     runtime                 the action runs; its value goes into the slot, then one repaint
//     page, a later frame     slot->take()
//
// An aborted action delivers nothing: a page that replaced it must not act on what the old one
// found out.

#include "quorvel/desktop/actions/action_slot.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::desktop {

template <class T> class OutcomeSlot {
public:
  // The value once, when the action has delivered it; none before and after. Any thread.
  std::optional<T> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  void set(T value) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<T> value_;
};

template <class T> struct StartedOutcome {
  std::shared_ptr<OutcomeSlot<T>> slot;
  ActionTask task;
};

// Runs `task` on a strand of `executor` with a cancellation signal that the returned handle
// emits; `repaint` is called when it ends, however it ends.
ActionTask start_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                      RepaintRequest repaint);

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver_to_slot(boost::asio::awaitable<T> action,
                                             std::shared_ptr<OutcomeSlot<T>> slot) {
  T value = co_await std::move(action);
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() == boost::asio::cancellation_type::none) {
    slot->set(std::move(value));
  }
}
} // namespace detail

template <class T>
StartedOutcome<T> start_outcome_action(boost::asio::any_io_executor executor,
                                       boost::asio::awaitable<T> action, RepaintRequest repaint) {
  auto slot = std::make_shared<OutcomeSlot<T>>();
  ActionTask task = start_task(
      std::move(executor), detail::deliver_to_slot(std::move(action), slot), std::move(repaint));
  return {std::move(slot), std::move(task)};
}

// Puts `started` into a page's place for it, aborting the action that was there.
template <class T>
void replace_outcome_action(std::optional<StartedOutcome<T>>& place, StartedOutcome<T> started) {
  if (place) {
    place->task.abort();
  }
  place = std::move(started);
}

} // namespace quorvel::desktop

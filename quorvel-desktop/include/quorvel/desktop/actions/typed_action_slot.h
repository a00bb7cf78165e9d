#pragma once
// A background action whose outcome is a value of its own type rather than a text: the page
// keeps the slot and the task, the action stores its outcome once under the slot's lock and
// asks for a frame, and the page takes the outcome out on a later frame without waiting.
//
//     page (window thread)    started = start_typed_action(executor, action, repaint)
//     runtime                 the action runs; its Result goes into the slot, then a repaint
//     page, a later frame     started.slot->take()  (none while the action runs)
//
// A page that starts the same action again aborts the old task and drops its slot, so that an
// outcome the old task still stores is never seen.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

namespace quorvel::desktop {

// The outcome cell of one typed action: empty until the action ends, then its Result until the
// page takes it. An action that escapes with an exception leaves the error that stands for it.
template <class T> class TypedActionSlot {
public:
  // Moves the outcome out, leaving the slot empty; none while the action runs. Any thread.
  std::optional<base::Result<T>> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
  }
  bool has_outcome() const {
    const std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }
  void put(base::Result<T> outcome) {
    const std::lock_guard lock(mutex_);
    outcome_.emplace(std::move(outcome));
  }

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<base::Result<T>> outcome_;
};

// A started typed action: the slot the page keeps and the task it may abort.
template <class T> struct StartedTypedAction {
  std::shared_ptr<TypedActionSlot<T>> slot;
  ActionTask task;
};

// Runs `action` as a task on its own strand of `executor`. When it ends, its Result goes into
// a new slot, `repaint` is called and the task lets go of the slot. An abort reaches the
// action's waits as a cancellation; what the action makes of it is its outcome.
template <class T>
StartedTypedAction<T>
start_typed_action(boost::asio::any_io_executor executor,
                   boost::asio::awaitable<base::Result<T>> action, RepaintRequest repaint,
                   std::source_location where = std::source_location::current()) {
  auto slot = std::make_shared<TypedActionSlot<T>>();
  auto state = std::make_shared<ActionTask::State>(executor);
  boost::asio::co_spawn(
      state->strand, base::detail::wrap_task(std::move(action)),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(),
          [slot, state, repaint = std::move(repaint),
           where](std::exception_ptr exception, std::optional<base::Result<T>> result) mutable {
            slot->put((exception || !result) ? base::Result<T>(base::detail::escaped_exception(
                                                   "page action", exception, where))
                                             : std::move(*result));
            slot.reset();
            state->ended.store(true);
            if (repaint) {
              repaint();
            }
          }));
  return {std::move(slot), ActionTask(std::move(state))};
}

// Puts `started` in place of the action `running` held, aborting that one; its slot is dropped
// with it.
template <class T>
void replace_typed_action(std::optional<StartedTypedAction<T>>& running,
                          StartedTypedAction<T> started) {
  if (running) {
    running->task.abort();
  }
  running = std::move(started);
}

// The outcome of `running` once its action has ended: taken out of the slot, and the slot and
// the task let go (aborting an ended task does nothing). None while the action runs.
template <class T>
std::optional<base::Result<T>> take_typed_outcome(std::optional<StartedTypedAction<T>>& running) {
  if (!running) {
    return std::nullopt;
  }
  std::optional<base::Result<T>> outcome = running->slot->take();
  if (outcome) {
    running->task.abort();
    running.reset();
  }
  return outcome;
}

} // namespace quorvel::desktop

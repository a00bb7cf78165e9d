/*
 * Runs a page's asynchronous actions and leaves each outcome in an ActionSlot that the page can
 * read while drawing, followed by a repaint request. There are two ways in: run_action_to_slot and
 * spawn_action write to a slot the caller already has, while start_action makes a new slot and
 * also returns a task that can be aborted. Both turn a failed result into the text of its error
 * chain.
 */
#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace quorvel::desktop {

// Asks for cancellation and returns at once; the action may still finish normally. A cancellation
// signal is not thread-safe, so it is emitted on the strand the coroutine runs on. The captured
// state keeps signal and strand alive until then, even if this task is gone.
void ActionTask::abort() const {
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->ended.load()) {
      state->signal.emit(boost::asio::cancellation_type::terminal);
    }
  });
}

// True once the outcome is in the slot, as the completion handler writes the slot before it sets
// this flag.
bool ActionTask::ended() const {
  return state_->ended.load();
}

namespace {

ActionSlot::Outcome outcome_of(const base::Result<void>& result) {
  if (!result) {
    return ActionSlot::Failed{result.error().chain_text()};
  }
  return ActionSlot::Done{};
}

ActionSlot::Outcome outcome_of(const base::Result<std::string>& result) {
  if (!result) {
    return ActionSlot::Failed{result.error().chain_text()};
  }
  return ActionSlot::Done{*result};
}

// The one wrapper of every action: its outcome into the slot, one repaint, and the slot let go.
template <class T>
void spawn_to_slot(boost::asio::any_io_executor executor,
                   boost::asio::awaitable<base::Result<T>> action, std::shared_ptr<ActionSlot> slot,
                   RepaintRequest repaint) {
  // Set before the spawn, so the page sees a running action at once and a quick outcome cannot be
  // overwritten by Running.
  slot->set(ActionSlot::Running{});
  base::spawn(
      std::move(executor), "page action", std::move(action),
      [slot = std::move(slot), repaint = std::move(repaint)](base::Result<T> outcome) mutable {
        slot->set(outcome_of(outcome));
        // The page holds the slot as long as it shows the outcome.
        slot.reset();
        // Comes after the slot is filled, so the frame it causes finds the outcome. An empty
        // request is allowed and skipped.
        if (repaint) {
          repaint();
        }
      });
}

} // namespace

void run_action_to_slot(boost::asio::any_io_executor executor,
                        boost::asio::awaitable<base::Result<void>> action,
                        std::shared_ptr<ActionSlot> slot, RepaintRequest repaint) {
  spawn_to_slot(std::move(executor), std::move(action), std::move(slot), std::move(repaint));
}

void spawn_action(boost::asio::any_io_executor executor,
                  boost::asio::awaitable<base::Result<std::string>> action,
                  std::shared_ptr<ActionSlot> slot, RepaintRequest repaint) {
  spawn_to_slot(std::move(executor), std::move(action), std::move(slot), std::move(repaint));
}

namespace {

// A spawn like `base::spawn` whose task the returned handle can cancel.
template <class T>
StartedAction start_cancellable(boost::asio::any_io_executor executor,
                                boost::asio::awaitable<base::Result<T>> action,
                                RepaintRequest repaint) {
  auto slot = std::make_shared<ActionSlot>();
  auto state = std::make_shared<ActionTask::State>(executor);
  // The handler holds its own references to slot and state, so both outlive a caller that drops
  // the returned handle. Binding the signal's slot to the handler is what lets ActionTask::abort
  // reach the coroutine.
  boost::asio::co_spawn(
      state->strand, base::detail::wrap_task(std::move(action)),
      boost::asio::bind_cancellation_slot(
          state->signal.slot(),
          [slot, state, repaint = std::move(repaint)](
              std::exception_ptr exception, std::optional<base::Result<T>> result) mutable {
            // An exception that escaped the action, or a missing result, becomes an ordinary error
            // here, so the slot gets an outcome on this path too.
            base::Result<T> outcome =
                (exception || !result)
                    ? base::Result<T>(base::detail::escaped_exception(
                          "page action", exception, std::source_location::current()))
                    : std::move(*result);
            slot->set(outcome_of(outcome));
            slot.reset();
            state->ended.store(true);
            if (repaint) {
              repaint();
            }
          }));
  return {std::move(slot), ActionTask(std::move(state))};
}

} // namespace

StartedAction start_action(boost::asio::any_io_executor executor,
                           boost::asio::awaitable<base::Result<void>> action,
                           RepaintRequest repaint) {
  return start_cancellable(std::move(executor), std::move(action), std::move(repaint));
}

StartedAction start_action(boost::asio::any_io_executor executor,
                           boost::asio::awaitable<base::Result<std::string>> action,
                           RepaintRequest repaint) {
  return start_cancellable(std::move(executor), std::move(action), std::move(repaint));
}

// The old action is asked to stop but not waited for. Should it still finish, it writes to its own
// slot, which the page no longer holds here, so it cannot overwrite the new action's outcome.
void replace_action(std::optional<StartedAction>& slot, StartedAction started) {
  if (slot) {
    slot->task.abort();
  }
  slot = std::move(started);
}

} // namespace quorvel::desktop

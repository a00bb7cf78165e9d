#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/base/runtime.h"

#include <utility>

namespace quorvel::desktop {

ActionSlot::Outcome ActionSlot::outcome() const {
  const std::lock_guard lock(mutex_);
  return outcome_;
}

void ActionSlot::set(Outcome outcome) {
  const std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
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
                   RepaintRequest repaint, std::shared_ptr<std::atomic<bool>> ended) {
  slot->set(ActionSlot::Running{});
  base::spawn(std::move(executor), "page action", std::move(action),
              [slot = std::move(slot), repaint = std::move(repaint),
               ended = std::move(ended)](base::Result<T> outcome) mutable {
                slot->set(outcome_of(outcome));
                // The page holds the slot as long as it shows the outcome.
                slot.reset();
                if (ended) {
                  ended->store(true);
                }
                if (repaint) {
                  repaint();
                }
              });
}

} // namespace

void run_action_to_slot(boost::asio::any_io_executor executor,
                        boost::asio::awaitable<base::Result<void>> action,
                        std::shared_ptr<ActionSlot> slot, RepaintRequest repaint) {
  spawn_to_slot(std::move(executor), std::move(action), std::move(slot), std::move(repaint),
                nullptr);
}

void spawn_action(boost::asio::any_io_executor executor,
                  boost::asio::awaitable<base::Result<std::string>> action,
                  std::shared_ptr<ActionSlot> slot, RepaintRequest repaint) {
  spawn_to_slot(std::move(executor), std::move(action), std::move(slot), std::move(repaint),
                nullptr);
}

StartedAction start_action(boost::asio::any_io_executor executor,
                           boost::asio::awaitable<base::Result<void>> action,
                           RepaintRequest repaint) {
  auto slot = std::make_shared<ActionSlot>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  spawn_to_slot(std::move(executor), std::move(action), slot, std::move(repaint), ended);
  return {std::move(slot), std::move(ended)};
}

} // namespace quorvel::desktop

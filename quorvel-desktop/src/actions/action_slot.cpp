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

void run_action_to_slot(boost::asio::any_io_executor executor,
                        boost::asio::awaitable<base::Result<void>> action,
                        std::shared_ptr<ActionSlot> slot, RepaintRequest repaint) {
  slot->set(ActionSlot::Running{});
  base::spawn(
      std::move(executor), "page action", std::move(action),
      [slot = std::move(slot), repaint = std::move(repaint)](base::Result<void> outcome) mutable {
        if (outcome) {
          slot->set(ActionSlot::Done{});
        } else {
          slot->set(ActionSlot::Failed{outcome.error().chain_text()});
        }
        // The page holds the slot as long as it shows the outcome.
        slot.reset();
        if (repaint) {
          repaint();
        }
      });
}

} // namespace quorvel::desktop

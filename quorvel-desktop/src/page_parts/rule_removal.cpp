#include "quorvel/desktop/page_parts/rule_removal.h"

#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"

namespace quorvel::desktop {

void draw_remove_rule_button(const proto::Rule& rule, std::optional<PendingRuleRemoval>& pending) {
  if (kit::add_filled_button(kit::NO_ICON, REMOVE_RULE, kit::SECONDARY_BUTTON).clicked) {
    // The old removal goes with its progress; the copy owns its texts.
    pending.emplace(PendingRuleRemoval{rule, std::nullopt});
  }
}

} // namespace quorvel::desktop

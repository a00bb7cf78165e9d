#pragma once
// The "Remove rule" button of an access rule's card. It removes nothing itself: it records which
// rule is to go, and the Access page then asks "Remove this rule?" before the change is made.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/proto/access_rule.h"

#include <optional>

namespace quorvel::desktop {

// The rule the Access page asks about, with the removal's own progress once it started. The
// rule is the page's own copy: the list it came from may be replaced while the dialog shows.
struct PendingRuleRemoval {
  proto::Rule rule;
  std::optional<StartedAction> progress;
};

// Once a frame for each rule card, in its right-to-left part. A click replaces what `pending`
// held (the removal of another card's rule, and its progress) with a removal of `rule` that has
// not started yet.
void draw_remove_rule_button(const proto::Rule& rule, std::optional<PendingRuleRemoval>& pending);

} // namespace quorvel::desktop

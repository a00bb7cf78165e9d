/*
 * Handles the Add and Cancel buttons of the exit rule form. Add parses both typed texts and leaves
 * either an error sentence or a pending pair of principals in the row for the caller to pick up.
 */
#include "quorvel/desktop/rule_views/exit_rule_form.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/base/utf8_text.h"

#include <imgui.h>

namespace quorvel::desktop {

void take_exit_rule_add(const ExitRuleFormRow& row) {
  base::Result<proto::Selector> who = mesh::parse_rule_principal(base::trim_white_space(row.who));
  // An empty text isn't parsed but becomes a default Selector, so leaving the field blank is no
  // error.
  base::Result<proto::Selector> through = row.through.empty()
                                              ? base::Result<proto::Selector>(proto::Selector{})
                                              : mesh::parse_rule_principal(row.through);
  // One error is reported at a time, that of `who` first.
  if (!who) {
    row.error = kit::make_sentence(who.error().message());
  } else if (!through) {
    row.error = kit::make_sentence(through.error().message());
  } else {
    row.pending = ExitRulePrincipals{std::move(*who), std::move(*through)};
  }
}

void draw_exit_rule_form_buttons(const ExitRuleFormRow& row) {
  // Add is disabled while the row is busy; Cancel stays usable.
  if (kit::add_enabled_button(!row.busy, kit::NO_ICON, ADD_EXIT_RULE, kit::PRIMARY_BUTTON)
          .clicked) {
    take_exit_rule_add(row);
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, kit::CANCEL, kit::SECONDARY_BUTTON).clicked) {
    row.cancelled = true;
  }
}

} // namespace quorvel::desktop

/*
 * Draws one access cell from top to bottom: the sentence for the rule's rights, a muted count of
 * the machines reached and, if the cell can list them, a button that shows or hides that list. The
 * cell is only read here, so a click changes nothing by itself: it comes back as the return value,
 * and the caller has to act on it.
 */
#include "quorvel/desktop/people/access_cell.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include <fmt/format.h>

#include <imgui.h>

namespace quorvel::desktop {

// One machine is tested first, so 1 reached out of 1 gives the singular form, or nothing under
// hide_one, and not "all 1".
std::string reached_machines_text(const AccessCell& cell) {
  if (cell.reached == 1) {
    return cell.hide_one ? std::string() : fmt::format("1 {}", cell.singular);
  }
  if (cell.reached == cell.machines) {
    return fmt::format("all {} {}", cell.reached, cell.plural);
  }
  return fmt::format("{} {}", cell.reached, cell.plural);
}

bool show_access_cell(const AccessCell& cell) {
  const std::string sentence = describe_rule_rights(cell.ports, cell.allow);
  const kit::TextSection rights[] = {
      {sentence, kit::BODY_SEMIBOLD_FONT, cell.can_list ? kit::MUTED : kit::TEXT}};
  kit::add_laid_out_label(kit::layout_sections(rights, ImGui::GetContentRegionAvail().x));
  if (const std::string reached = reached_machines_text(cell); !reached.empty()) {
    kit::add_muted_text(reached);
  }
  if (!cell.can_list) {
    return false;
  }
  return kit::add_filled_button(kit::NO_ICON, cell.list_shown ? HIDE_REACHED : SHOW_REACHED,
                                kit::SECONDARY_BUTTON)
      .clicked;
}

} // namespace quorvel::desktop

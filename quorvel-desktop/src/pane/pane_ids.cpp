/*
 * Derives widget ids by hashing the pane's number from a fixed seed, so they do not depend on the
 * ImGui id stack at the call.
 */
#include "quorvel/desktop/pane/pane_ids.h"

#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/pane/terminal_pane.h"

#include <imgui_internal.h>

namespace quorvel::desktop {

ImGuiID pane_widget_id(std::uint64_t pane_id) {
  return ImHashData(&pane_id, sizeof pane_id, kit::combine_id(0, PANE_WIDGET_ID));
}

ImGuiID pane_widget_id(std::uint64_t pane_id, std::string_view part) {
  return kit::combine_id(pane_widget_id(pane_id), part);
}

} // namespace quorvel::desktop

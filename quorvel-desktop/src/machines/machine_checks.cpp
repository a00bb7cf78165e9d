/*
 * Draws the keep-awake switch and the connection check button, and reports clicks for the caller
 * to act on. Both keep a disabled control from reporting a click, and neither starts any work.
 */
#include "quorvel/desktop/machines/machine_checks.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"

#include <imgui.h>

namespace quorvel::desktop {

namespace {

bool draw_keep_awake_row(std::string_view description, bool on, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = kit::add_switch_row(KEEP_AWAKE_TITLE, description, on).clicked;
  ImGui::EndDisabled();
  return enabled && clicked;
}

} // namespace

void show_keep_awake_asking() {
  // Whatever the machine's real state, the row reads off until the machine answers.
  draw_keep_awake_row(ASKING_THE_MACHINE, false, false);
}

// On a click the wanted state is flipped in place and true is returned; otherwise it is left as it
// was. A caller that needs the earlier state must copy it first.
bool show_keep_awake_switch(std::string_view description, bool& wanted, bool enabled) {
  if (!draw_keep_awake_row(description, wanted, enabled)) {
    return false;
  }
  wanted = !wanted;
  return true;
}

bool show_connection_check_button(bool can_start) {
  // The label follows the same flag as the button, so a button that cannot start reads as a check
  // under way.
  const bool clicked =
      kit::add_enabled_button(can_start, kit::NO_ICON, can_start ? CHECK_THE_CONNECTION : CHECKING,
                              kit::SECONDARY_BUTTON)
          .clicked;
  kit::add_muted_text(CONNECTION_CHECK_NOTE);
  return can_start && clicked;
}

} // namespace quorvel::desktop

#include "quorvel/desktop/kit/enabled_buttons.h"

#include <imgui.h>

#include <utility>

namespace quorvel::desktop::kit {

namespace {

// Draws the one control in a scope of the layout that is disabled unless `enabled`; the control
// is the scope's one item in the parent layout, so the caller's next item and ImGui's last-item
// queries see the control itself. Inside an already disabled layout the scope leaves it as it is
// (ImGui dims it once). The reason is shown after the scope, so that it is not dimmed, and below
// a tooltip the control shows of its own.
template <class Draw>
Response in_enabled_scope(bool enabled, std::string_view disabled_reason, Draw&& draw) {
  ImGui::BeginDisabled(!enabled);
  const Response response = std::forward<Draw>(draw)();
  ImGui::EndDisabled();
  if (!response.enabled && !disabled_reason.empty() &&
      ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(disabled_reason.data(), disabled_reason.data() + disabled_reason.size());
    ImGui::EndTooltip();
  }
  return response;
}

} // namespace

Response add_enabled_button(bool enabled, IconKind icon, std::string_view label, ButtonStyle style,
                            std::string_view disabled_reason) {
  return in_enabled_scope(enabled, disabled_reason,
                          [&] { return add_filled_button(icon, label, style); });
}

Response add_enabled_icon_button(bool enabled, IconKind icon, std::string_view tooltip,
                                 std::string_view disabled_reason) {
  return in_enabled_scope(enabled, disabled_reason, [&] { return add_icon_button(icon, tooltip); });
}

Response add_enabled_menu_item(bool enabled, IconKind icon, std::string_view label, Colour colour) {
  return in_enabled_scope(enabled, {}, [&] { return add_menu_item(icon, label, colour); });
}

Response add_enabled_choice_button(bool enabled, std::string_view label, bool dangerous,
                                   std::string_view disabled_reason) {
  return add_enabled_button(enabled, NO_ICON, label, dangerous ? DANGER_BUTTON : PRIMARY_BUTTON,
                            disabled_reason);
}

void add_confirmation_button(bool enabled, std::string_view label, bool dangerous, bool& clicked) {
  clicked = dangerous ? add_enabled_button(enabled, IconKind::Trash, label, DANGER_BUTTON).clicked
                      : add_enabled_button(enabled, NO_ICON, label, PRIMARY_BUTTON).clicked;
}

void add_save_report_button(bool enabled, bool& save_asked) {
  if (add_enabled_button(enabled, NO_ICON, SAVE_REPORT, PRIMARY_BUTTON).clicked) {
    save_asked = true;
  }
}

} // namespace quorvel::desktop::kit

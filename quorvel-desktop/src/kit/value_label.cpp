/*
 * Shows one-line values that are shortened to a given width and reveal their full text in a
 * tooltip. add_elided_label does the work, and show_value_row sets such a label beside an icon
 * button and returns whether the button was clicked.
 */
#include "quorvel/desktop/kit/value_label.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <algorithm>
#include <string>

namespace quorvel::desktop::kit {

Response add_elided_label(std::string_view text, float width, FontKey font, Colour colour) {
  width = std::max(width, 0.0f);
  const float height = measure_text(text, font).y;
  const std::string whole(text);
  const auto [response, visible] =
      detail::add_control(detail::id_of(whole), ImVec2(width, height), detail::Sense::Hover);
  if (!visible) {
    return response;
  }
  paint_text_job(*ImGui::GetWindowDrawList(), response.min.x, detail::centre_of(response).y, width,
                 text, font, colour);
  if (response.hovered) {
    // The "%s" keeps percent signs in the text from being read as a format, and `whole` supplies
    // the terminating zero that a view may lack.
    ImGui::SetTooltip("%s", whole.c_str());
  }
  return response;
}

Response add_elided_value_label(std::string_view text, float width) {
  return add_elided_label(text, width, BODY_FONT, TEXT);
}

bool show_value_row(std::string_view text, IconKind icon, std::string_view tooltip) {
  // The value stands on the middle of the button's height.
  const float top = ImGui::GetCursorPosY();
  // A button side of 28 and a text height of 16 move the label down by 6; text taller than the
  // button is not moved up.
  ImGui::SetCursorPosY(top +
                       std::max((ICON_BUTTON_SIDE - measure_text(text, BODY_FONT).y) / 2, 0.0f));
  add_elided_value_label(text, ImGui::GetContentRegionAvail().x - VALUE_ROW_BUTTON_ROOM);
  ImGui::SameLine();
  // SameLine returns to the label's lowered position, so the button is put back at the top of the
  // row.
  ImGui::SetCursorPosY(top);
  return add_icon_button(icon, tooltip).clicked;
}

} // namespace quorvel::desktop::kit

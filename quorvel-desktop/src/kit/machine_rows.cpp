/*
 * Draws the pieces around a list of machines: the choice for a waiting device, the notice that
 * this computer is missing, and the rows of a details view. Each reports what was clicked through
 * its result, an out parameter or the caller's own buttons, and carries out no action itself. The
 * details row places its cells by hand from one starting point, inside a group that makes them a
 * single item.
 */
#include "quorvel/desktop/kit/machine_rows.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quorvel::desktop::kit {

WaitingChoice show_waiting_device_actions(bool comes_back, bool busy) {
  WaitingChoice choice = WaitingChoice::None;
  // While busy the buttons are still drawn, so the layout holds, but they cannot be clicked and
  // the choice stays None.
  ImGui::BeginDisabled(busy);
  if (add_filled_button(NO_ICON, APPROVE, PRIMARY_BUTTON).clicked) {
    choice = WaitingChoice::Approve;
  }
  if (!comes_back) {
    ImGui::SameLine();
    // The button is drawn whatever the choice; the check after the click lets Approve win.
    if (add_filled_button(NO_ICON, REFUSE, SECONDARY_BUTTON).clicked &&
        choice == WaitingChoice::None) {
      choice = WaitingChoice::Refuse;
    }
  }
  ImGui::EndDisabled();
  return choice;
}

void show_this_computer_missing_notice(const std::function<void()>& buttons) {
  ImGui::BeginGroup();
  // A Dummy without height stretches the group to the full available width, however short the
  // texts are.
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::TextUnformatted(THIS_COMPUTER_MISSING.data(),
                         THIS_COMPUTER_MISSING.data() + THIS_COMPUTER_MISSING.size());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(THIS_COMPUTER_MISSING_HINT.data(),
                         THIS_COMPUTER_MISSING_HINT.data() + THIS_COMPUTER_MISSING_HINT.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // Drawn inside the group, so the buttons count towards its size. The function must not be empty,
  // as calling an empty std::function throws.
  buttons();
  ImGui::EndGroup();
}

float details_value_width(float available) {
  // Takes off the label, the copy button and the two gaps between the cells. With a label of 124,
  // a button of 28 and gaps of 8, 400 available leaves 232; the floor of 60 may overrun a very
  // narrow window.
  return std::max(available - DETAILS_LABEL_WIDTH - ICON_BUTTON_SIDE -
                      2 * ImGui::GetStyle().ItemSpacing.x,
                  60.0f);
}

Response show_details_row(std::string_view label, std::string_view value, bool monospace,
                          std::string_view copy, bool& copied) {
  const float value_width = details_value_width(ImGui::GetContentRegionAvail().x);
  // The label is part of the ids inside the row, so rows in the same window need different labels
  // to keep their copy buttons apart.
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The label cell: 124 wide, its text centred on the 28-point row.
  const float line = ImGui::GetTextLineHeight();
  ImGui::SetCursorScreenPos(
      ImVec2(start.x, start.y + std::max((DETAILS_ROW_HEIGHT - line) / 2, 0.0f)));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  // The wrap position is relative to the window, unlike the screen positions used to place the
  // cells, so it is taken from GetCursorPos.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + DETAILS_LABEL_WIDTH);
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The value cell, 5 points down, wrapping in its width.
  const float value_left = start.x + DETAILS_LABEL_WIDTH + spacing;
  ImGui::SetCursorScreenPos(ImVec2(value_left, start.y + 5));
  ImGui::BeginGroup();
  if (monospace) {
    ImGui::PushFont(kit_context().fonts().find(MONOSPACE_FONT).font);
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + value_width);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopTextWrapPos();
  if (monospace) {
    ImGui::PopFont();
  }
  // Keeps the value cell at its full width when the value is short.
  ImGui::Dummy(ImVec2(value_width, 0));
  ImGui::EndGroup();
  // Read straight after EndGroup, while the value's group is still the last item.
  const float value_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(value_left + value_width + spacing, start.y));
  // Written on each call, so a true left from an earlier frame or row is overwritten.
  copied = add_copy_button(copy, lowercase_caption(label)).clicked;
  // A wrapped value makes the row taller: from a start of 100 with a row height of 28, a value
  // ending at 120 gives a bottom of 128, and one ending at 160 gives 160.
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(value_bottom, start.y + DETAILS_ROW_HEIGHT)));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::EndGroup();
  ImGui::PopID();
  Response response;
  // The last item is now the outer group, so the rectangle and hover cover the whole row. The id
  // and clicked fields are not filled in.
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.hovered = ImGui::IsItemHovered();
  return response;
}

} // namespace quorvel::desktop::kit

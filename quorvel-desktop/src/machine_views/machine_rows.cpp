#include "quorvel/desktop/machine_views/machine_rows.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace quorvel::desktop {

WaitingChoice show_waiting_device_actions(bool comes_back, bool busy) {
  WaitingChoice choice = WaitingChoice::None;
  if (kit::add_enabled_button(!busy, kit::NO_ICON, kit::APPROVE, kit::PRIMARY_BUTTON).clicked) {
    choice = WaitingChoice::Approve;
  }
  if (!comes_back) {
    ImGui::SameLine();
    if (kit::add_enabled_button(!busy, kit::NO_ICON, kit::REFUSE, kit::SECONDARY_BUTTON).clicked &&
        choice == WaitingChoice::None) {
      choice = WaitingChoice::Refuse;
    }
  }
  return choice;
}

void show_waiting_device_actions(bool comes_back, std::optional<StartedAction>& slot,
                                 const ActionRunner& runner, const ApproveWaitingDevice& approve) {
  const WaitingChoice choice = show_waiting_device_actions(comes_back, slot.has_value());
  if (choice == WaitingChoice::None) {
    return;
  }
  replace_action(slot, start_action(runner.executor, approve(choice), runner.repaint));
}

void show_machine_row_content(const std::function<void()>& row_body) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(style.FramePadding.x,
                             std::max((MACHINE_ROW_HEIGHT - ImGui::GetFontSize()) / 2, 0.0f)));
  ImGui::BeginGroup();
  row_body();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void show_machine_row_cell(float width, const std::function<void()>& content) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 2));
  ImGui::PushStyleVar(
      ImGuiStyleVar_FramePadding,
      ImVec2(style.FramePadding.x,
             std::max((MACHINE_CELL_LINE_HEIGHT - ImGui::GetFontSize()) / 2, 0.0f)));
  // Nothing drawn past the cell's right edge; text wraps there.
  ImGui::PushClipRect(start, ImVec2(start.x + width, start.y + 1e6f), true);
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width);
  ImGui::PushItemWidth(width);
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 2));
  content();
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::PopClipRect();
  const float short_by = start.y + MACHINE_ROW_HEIGHT - ImGui::GetCursorScreenPos().y;
  if (short_by > 0) {
    ImGui::Dummy(ImVec2(width, short_by));
  }
  ImGui::PopStyleVar(2);
  ImGui::EndGroup();
  // A group is as wide as its widest item; the cell is exactly `width`, so what follows on its
  // line starts at its right edge.
  GImGui->LastItemData.Rect.Max.x = start.x + width;
  ImGui::GetCurrentWindow()->DC.CursorPosPrevLine.x = start.x + width;
}

void show_machine_name_column(const proto::EndpointId& id, std::span<const std::string> reported,
                              bool& name_clicked,
                              const std::function<void(bool& name_clicked)>& name_line,
                              const MachineAddresses& addresses) {
  ImGui::BeginGroup();
  name_line(name_clicked);
  ImGui::EndGroup();
  show_device_addresses(addresses.view, addresses.here, id, reported, addresses.address_row);
}

void show_this_computer_missing_notice(const std::function<void()>& buttons) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
  ImGui::PushFont(kit::kit_context().fonts().find(kit::HEADING_FONT).font);
  ImGui::TextUnformatted(THIS_COMPUTER_MISSING.data(),
                         THIS_COMPUTER_MISSING.data() + THIS_COMPUTER_MISSING.size());
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(kit::MUTED));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(THIS_COMPUTER_MISSING_HINT.data(),
                         THIS_COMPUTER_MISSING_HINT.data() + THIS_COMPUTER_MISSING_HINT.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  buttons();
  ImGui::EndGroup();
}

float details_value_width(float available) {
  return std::max(available - DETAILS_LABEL_WIDTH - kit::ICON_BUTTON_SIDE -
                      2 * ImGui::GetStyle().ItemSpacing.x,
                  60.0f);
}

kit::Response show_details_row(std::string_view label, std::string_view value, bool monospace,
                               std::string_view copy, bool& copied) {
  const float value_width = details_value_width(ImGui::GetContentRegionAvail().x);
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The label cell: 124 wide, its text centred on the 28-point row.
  const float line = ImGui::GetTextLineHeight();
  ImGui::SetCursorScreenPos(
      ImVec2(start.x, start.y + std::max((DETAILS_ROW_HEIGHT - line) / 2, 0.0f)));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(kit::MUTED));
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
    ImGui::PushFont(kit::kit_context().fonts().find(kit::MONOSPACE_FONT).font);
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + value_width);
  ImGui::TextUnformatted(value.data(), value.data() + value.size());
  ImGui::PopTextWrapPos();
  if (monospace) {
    ImGui::PopFont();
  }
  ImGui::Dummy(ImVec2(value_width, 0));
  ImGui::EndGroup();
  const float value_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(value_left + value_width + spacing, start.y));
  copied = kit::add_copy_button(copy, kit::lowercase_caption(label)).clicked;
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(value_bottom, start.y + DETAILS_ROW_HEIGHT)));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::EndGroup();
  ImGui::PopID();
  kit::Response response;
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.hovered = ImGui::IsItemHovered();
  return response;
}

} // namespace quorvel::desktop

/*
 * Draws the page on which a person picks a machine and hands back the pick. One call lays out a
 * frame from top to bottom: header, optional transfers panel, then either an empty state or a
 * search field with the framed rows. The filter is fitted to the list before the rows read it, and
 * a click travels back through one optional that the row code fills.
 */
#include "quorvel/desktop/files/machines/machine_chooser.h"

#include "quorvel/desktop/files/machines/machine_rows.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::files {

namespace {

void show_search_field(std::string& filter) {
  // EndTable may be called only when BeginTable returned true, so it sits inside the branch.
  if (ImGui::BeginTable("machine-search", 1, ImGuiTableFlags_None,
                        ImVec2(MACHINE_SEARCH_WIDTH, MACHINE_SEARCH_HEIGHT))) {
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthFixed, MACHINE_SEARCH_WIDTH);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    kit::add_text_field(filter, kit::MACHINE_SEARCH_HINT);
    ImGui::EndTable();
  }
}

// The framed box over the rest of the area, holding the rows in a scroll area of their own.
void show_machine_box(const MachineChooser& chooser,
                      std::optional<page_action::ChooseMachine>& chosen) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // The height is kept at two margins plus one, so the scroll area below is at least one pixel
  // high; ImGui reads a child size of zero as "take the space left".
  const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, 1.0f),
                    std::max(ImGui::GetContentRegionAvail().y, 2 * MACHINE_BOX_MARGIN + 1));
  const ImVec2 bottom(top.x + size.x, top.y + size.y);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), MACHINE_BOX_ROUNDING);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), MACHINE_BOX_ROUNDING, ImDrawFlags_None,
                  1);
  // Painting through the draw list does not move the cursor, so it is set by hand to the inner
  // corner.
  ImGui::SetCursorScreenPos(ImVec2(top.x + MACHINE_BOX_MARGIN, top.y + MACHINE_BOX_MARGIN));
  // A transparent child background lets the painted panel colour show through.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("machines",
                        ImVec2(size.x - 2 * MACHINE_BOX_MARGIN, size.y - 2 * MACHINE_BOX_MARGIN),
                        false, ImGuiWindowFlags_None)) {
    page_machine_rows(chooser.machines, chooser.filter, chosen);
  }
  // EndChild is due even when BeginChild returned false, unlike EndTable.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

} // namespace

std::optional<page_action::ChooseMachine> show_machine_chooser(const MachineChooser& chooser) {
  std::optional<page_action::ChooseMachine> chosen;
  kit::show_page_header(FILES_TITLE, CHOOSE_MACHINE_SUBTITLE, [] {});
  if (chooser.transfers_panel) {
    chooser.transfers_panel();
  }
  if (chooser.machines.empty()) {
    kit::show_empty_state(kit::IconKind::Folder, NO_MACHINES_TITLE,
                          chooser.can_administer ? NO_MACHINES_ADMIN_TEXT : NO_MACHINES_MEMBER_TEXT,
                          [] {});
    return chosen;
  }
  // Must run before the search field and the rows, or a filter left from a longer list would hide
  // rows with no field to clear it.
  fit_machine_filter(chooser.filter, chooser.machines.size());
  if (chooser.machines.size() >= MACHINE_SEARCH_FROM) {
    show_search_field(chooser.filter);
  }
  show_machine_box(chooser, chosen);
  return chosen;
}

} // namespace quorvel::desktop::files

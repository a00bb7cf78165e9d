/*
 * Draws the machines that pass the filter as clickable rows and reports the clicked one. The page
 * and the picker share one loop and differ in row height, gap and whether a current machine is
 * marked. The result is written only on a click, so the caller's optional otherwise keeps its
 * value.
 */
#include "quorvel/desktop/files/machines/machine_rows.h"

#include "quorvel/desktop/kit/machine_row.h"

#include <imgui.h>

#include <string>

namespace quorvel::desktop::files {

namespace {

void machine_rows(const std::vector<MachineEntry>& machines, std::string_view filter,
                  const std::optional<crypto::EndpointId>& current, float height, float gap,
                  std::optional<page_action::ChooseMachine>& chosen) {
  // Only the vertical spacing changes; the horizontal one is read back from the style.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, gap));
  for (const MachineEntry& machine : machines) {
    if (!machine_matches_filter(machine, filter)) {
      continue;
    }
    // An empty current equals no endpoint ID, so the page marks no row.
    const kit::MachineRowContent row{machine_status_text(machine), machine.name,
                                     machine.system_text, machine.online,
                                     current == machine.endpoint_id};
    // Two machines may share a name, so the endpoint ID tells their rows apart.
    const std::string id = machine.endpoint_id.to_string();
    if (kit::add_machine_row(id, row, height).clicked) {
      chosen = page_action::ChooseMachine{machine.name, machine.system_text, machine.endpoint_id};
      // Leaves the loop rather than the function, so the style pushed above is still popped.
      break;
    }
  }
  ImGui::PopStyleVar();
}

} // namespace

void page_machine_rows(const std::vector<MachineEntry>& machines, std::string_view filter,
                       std::optional<page_action::ChooseMachine>& chosen) {
  machine_rows(machines, filter, std::nullopt, PAGE_MACHINE_ROW_HEIGHT, PAGE_MACHINE_ROW_GAP,
               chosen);
}

void picker_machine_rows(const std::vector<MachineEntry>& machines, std::string_view filter,
                         const crypto::EndpointId& current,
                         std::optional<page_action::ChooseMachine>& chosen) {
  machine_rows(machines, filter, current, PICKER_MACHINE_ROW_HEIGHT, PICKER_MACHINE_ROW_GAP,
               chosen);
}

} // namespace quorvel::desktop::files

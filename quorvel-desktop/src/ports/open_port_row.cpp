/*
 * Holds the rows of forwarded ports and draws one of them. A row joins a saved port with what
 * lives only while the program runs: a start under way, a listening forward and an error message.
 * Drawing works out the status, lets a callback paint the row and then handles the clicks. The
 * switch takes effect at once, while a removal is only noted, so the list keeps its length while
 * it is being drawn.
 */
#include "quorvel/desktop/ports/open_port_row.h"

#include "quorvel/desktop/kit/badges.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop::ports {

std::vector<PortRow> rows_of(std::vector<SavedPort> saved) {
  std::vector<PortRow> rows;
  rows.reserve(saved.size());
  for (SavedPort& port : saved) {
    rows.push_back(PortRow{std::move(port), std::nullopt, std::nullopt, std::nullopt});
  }
  return rows;
}

std::vector<SavedPort> saved_ports(std::span<const PortRow> rows) {
  std::vector<SavedPort> saved;
  saved.reserve(rows.size());
  for (const PortRow& row : rows) {
    saved.push_back(row.saved);
  }
  return saved;
}

// Brings a row to rest from any state. Clearing the message matters too, since update_port_rows
// does not start a row that still has one.
void stop_port_row(PortRow& row) {
  if (row.start_task) {
    row.start_task->task.abort();
    row.start_task.reset();
  }
  row.listening.reset();
  row.message.reset();
}

std::string port_target(const SavedPort& saved) {
  return saved.host ? fmt::format(PORT_HOST_VIA, *saved.host, saved.machine) : saved.machine;
}

StatusLine port_row_status(const PortRow& row) {
  OpenPortView view{row.saved.on,      row.message,    std::nullopt,
                    row.saved.machine, row.saved.host, row.saved.port};
  if (row.listening) {
    view.status = row.listening->latest();
  }
  return open_port_status_line(view);
}

void refresh_machine_name(std::span<const MachineRecord> machines, PortRow& row) {
  for (const MachineRecord& machine : machines) {
    // Matched by endpoint because a name can change; a row whose machine is not listed keeps the
    // last name it had.
    if (machine.id.to_string() == row.saved.endpoint) {
      row.saved.machine = machine.name;
      return;
    }
  }
}

void show_open_port_row(std::size_t index, std::span<const MachineRecord> machines, PortRow& row,
                        bool& changed, std::optional<std::size_t>& chosen_row,
                        const OpenPortRowPainter& draw_row) {
  ImGui::PushID(static_cast<int>(index));
  refresh_machine_name(machines, row);
  const PortRowUse use = draw_row(port_row_status(row), row);
  ImGui::PopID();
  if (use.switch_used) {
    // A row that is on but has an error stays on, which makes the switch a retry: clearing the
    // message lets it start again. On without an error turns off, and off turns on.
    row.saved.on = !(row.saved.on && !row.message);
    stop_port_row(row);
    changed = true;
  }
  if (use.remove_used) {
    chosen_row = index;
  }
}

void draw_port_row(kit::Colour status, const std::function<void()>& description,
                   const std::function<void()>& actions) {
  const float top = ImGui::GetCursorScreenPos().y;
  // The dot sits on the middle of the description's two lines.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, top + (PORT_ROW_DESCRIPTION_HEIGHT - 12) / 2));
  kit::add_status_dot(status);
  ImGui::SameLine(0, 4);
  // The dot was drawn lower than the row's top, so the cursor is lifted back before the
  // description begins.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  const float width =
      std::max(ImGui::GetContentRegionAvail().x - PORT_ROW_ACTIONS_SPACE, PORT_ROW_DESCRIPTION_MIN);
  ImGui::BeginChild("description", ImVec2(width, PORT_ROW_DESCRIPTION_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_NoBackground);
  description();
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::PushID("actions");
  actions();
  ImGui::PopID();
}

} // namespace quorvel::desktop::ports

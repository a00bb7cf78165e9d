#include "quorvel/desktop/ports/open_port_row.h"

#include <imgui.h>

#include <utility>

namespace quorvel::desktop::ports {

void stop_open_port(OpenPortEntry& entry) {
  if (entry.pending) {
    entry.pending->task.abort();
    entry.pending.reset();
  }
  entry.forwarder.reset();
  entry.error.reset();
}

PortRowUse open_port_row_status(std::span<const MachineRecord> machines, OpenPortEntry& entry,
                                const OpenPortRowPainter& draw_row) {
  for (const MachineRecord& machine : machines) {
    if (machine.id.to_string() == entry.endpoint) {
      *entry.machine = machine.name;
      break;
    }
  }
  OpenPortView view{entry.on, entry.error, std::nullopt, *entry.machine, entry.host, entry.port};
  if (entry.forwarder && entry.forwarder->status) {
    view.status = entry.forwarder->status->latest();
  }
  return draw_row(open_port_status_line(view), entry);
}

void show_open_port_row(std::size_t index, std::span<const MachineRecord> machines,
                        OpenPortEntry& entry, bool& saved, std::optional<std::size_t>& chosen_row,
                        const OpenPortRowPainter& draw_row) {
  ImGui::PushID(static_cast<int>(index));
  const PortRowUse use = open_port_row_status(machines, entry, draw_row);
  ImGui::PopID();
  if (use.switch_used) {
    entry.on = !(entry.on && !entry.error);
    stop_open_port(entry);
    saved = true;
  }
  if (use.second_action_used) {
    chosen_row = index;
  }
}

} // namespace quorvel::desktop::ports

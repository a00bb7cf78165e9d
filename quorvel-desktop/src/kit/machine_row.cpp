/*
 * Draws one machine as a full-width row: a dot for online or not, the name on the left, and the
 * status or system text on the right. The control is made first and its rectangle places all the
 * rest.
 */
#include "quorvel/desktop/kit/machine_row.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <algorithm>

namespace quorvel::desktop::kit {

Response add_machine_row(std::string_view id, const MachineRowContent& row, float height) {
  // A status, even an empty one, makes the row unavailable: it senses hover only, its name is
  // muted, and it gets no focus ring.
  const bool available = !row.status;
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const auto [response, visible] = detail::add_control(
      detail::id_of(id), {width, height}, available ? detail::Sense::Click : detail::Sense::Hover);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The chosen fill replaces the hover background, so a selected row looks the same under the
  // pointer.
  if (row.selected) {
    painter.AddRectFilled(response.min, response.max, to_imgui(CHOSEN_ROW_FILL),
                          detail::CORNER_RADIUS);
  } else if (available) {
    detail::paint_hover_background(painter, response);
  }
  if (available) {
    detail::paint_focus_ring(painter, response);
  }
  const float middle = (response.min.y + response.max.y) / 2;
  paint_status_dot(painter, {response.min.x + MACHINE_ROW_DOT_LEFT, middle},
                   row.online ? GREEN : MUTED);
  // Laid out before the name, which gets what is left. In a row 400 wide this text may take 200;
  // if it takes 120, the name has 280 less MACHINE_ROW_NAME_ROOM.
  const LaidOutText right = layout_elided_text(row.status.value_or(row.system_text),
                                               MACHINE_ROW_TEXT_FONT, MUTED, width / 2);
  paint_text(painter,
             {response.max.x - MACHINE_ROW_TEXT_RIGHT - right.size.x, middle - right.size.y / 2},
             right);
  const LaidOutText name =
      layout_elided_text(row.name, MACHINE_ROW_NAME_FONT, available ? TEXT : MUTED,
                         width - right.size.x - MACHINE_ROW_NAME_ROOM);
  paint_text(painter, {response.min.x + MACHINE_ROW_NAME_LEFT, middle - name.size.y / 2}, name);
  if (available) {
    detail::point_while_hovered(response);
  }
  return response;
}

} // namespace quorvel::desktop::kit

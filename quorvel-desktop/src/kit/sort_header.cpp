/*
 * Draws a clickable column header inside a rectangle given in screen coordinates and returns its
 * response. It only shows the sort order it is handed; changing the order after a click is up to
 * the caller. The label is bright while its column is sorted or hovered, and is elided at a fixed
 * greatest width.
 */
#include "quorvel/desktop/kit/sort_header.h"

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

namespace quorvel::desktop::kit {

Response add_sort_header(std::string_view label, SortArrow arrow, ImVec2 min, ImVec2 max,
                         bool right_aligned) {
  ImGui::SetCursorScreenPos(min);
  ImGui::PushID("sort");
  const ImGuiID id = detail::id_of(label);
  ImGui::PopID();
  const auto [response, visible] = detail::add_control(id, {max.x - min.x, max.y - min.y});
  if (!visible) {
    return response;
  }
  const bool bright = arrow != SortArrow::None || response.hovered;
  const LaidOutText text = layout_elided_text(label, SORT_HEADER_FONT, bright ? TEXT : MUTED,
                                              SORT_HEADER_MAX_LABEL_WIDTH);
  const float middle = (response.min.y + response.max.y) / 2;
  const float text_left = right_aligned ? response.max.x - text.size.x : response.min.x;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_focus_ring(painter, response);
  paint_text(painter, {text_left, middle - text.size.y / 2}, text);
  if (arrow != SortArrow::None) {
    // The arrow goes on the label's inner side: to the left when aligned right, so the text still
    // ends at the column's edge, otherwise after the text. The offset runs from the text's edge to
    // the arrow's middle.
    const float arrow_middle =
        right_aligned ? text_left - SORT_ARROW_OFFSET : text_left + text.size.x + SORT_ARROW_OFFSET;
    const float half = SORT_ARROW_SIZE / 2;
    paint_icon(painter, {arrow_middle - half, middle - half}, {arrow_middle + half, middle + half},
               arrow == SortArrow::Ascending ? IconKind::ChevronUp : IconKind::ChevronDown, ACCENT);
  }
  detail::point_while_hovered(response);
  return response;
}

} // namespace quorvel::desktop::kit

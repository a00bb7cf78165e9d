/*
 * Draws one entry of a navigation rail across the available width and returns its response. The
 * control is registered first, and its rectangle then places everything that is painted. Icon and
 * label go in from the left, the badge from the right, and the label gets the width left between
 * them.
 */
#include "quorvel/desktop/kit/rail_entry.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

namespace quorvel::desktop::kit {

namespace {

constexpr float RAIL_ICON = 16.0f;

} // namespace

Response add_rail_entry(IconKind icon, std::string_view label, std::string_view badge,
                        bool selected, bool compact) {
  const float height = compact ? COMPACT_RAIL_ENTRY_HEIGHT : RAIL_ENTRY_HEIGHT;
  auto [response, visible] =
      detail::add_control(detail::id_of(label), ImVec2(ImGui::GetContentRegionAvail().x, height));
  // An entry that isn't visible is still registered and keeps its place in the layout; only the
  // painting is skipped.
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (selected) {
    painter.AddRectFilled(response.min, response.max, to_imgui(shade(ACCENT, SELECTION)),
                          detail::CORNER_RADIUS);
  } else {
    detail::paint_hover_background(painter, response);
  }
  detail::paint_focus_ring(painter, response);
  const float middle = detail::centre_of(response).y;
  const Colour colour = selected ? ACCENT : TEXT;
  const float icon_left = response.min.x + 10;
  paint_icon(painter, ImVec2(icon_left, middle - RAIL_ICON / 2),
             ImVec2(icon_left + RAIL_ICON, middle + RAIL_ICON / 2), icon,
             selected ? ACCENT : MUTED);
  float right = response.max.x - 8;
  if (!badge.empty()) {
    const ImVec2 size = measure_text(badge, BADGE_FONT);
    // The pill is the text plus 6 on either side. With `right` at 200 and a text 20 wide it starts
    // at 168, the text at 174, and the label must end by 162.
    const ImVec2 min(right - size.x - 12, middle - size.y / 2 - 2);
    const ImVec2 max(right, middle + size.y / 2 + 2);
    painter.AddRectFilled(min, max, to_imgui(SURFACE), (max.y - min.y) / 2);
    paint_text_job(painter, min.x + 6, middle, size.x + 1, badge, BADGE_FONT, MUTED);
    right = min.x - 6;
  }
  const float text_left = icon_left + RAIL_ICON + 10;
  paint_text_job(painter, text_left, middle, right - text_left, label, BODY_FONT, colour);
  return response;
}

} // namespace quorvel::desktop::kit

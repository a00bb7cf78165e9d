#include "quorvel/desktop/kit/check_boxes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <algorithm>

namespace quorvel::desktop::kit {

namespace {

constexpr float CHECK_BOX_LABEL_GAP = 8.0f;
constexpr float CHECK_BOX_HEIGHT = 24.0f;
constexpr float CHECK_BOX_ROUNDING = 4.0f;
constexpr float TICK_INSET = 2.0f;

} // namespace

Response add_check_box(std::string_view label, bool& on) {
  const ImVec2 label_size = measure_text(label, BODY_FONT);
  const ImVec2 size(CHECK_BOX_SIDE + CHECK_BOX_LABEL_GAP + label_size.x,
                    std::max(CHECK_BOX_HEIGHT, label_size.y));
  const auto [response, visible] = detail::add_control(detail::id_of(label), size);
  if (response.clicked) {
    on = !on;
  }
  if (!visible) {
    return response;
  }
  const float strength = response.enabled ? 1.0f : HALF;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_focus_ring(painter, response);
  const float middle = detail::centre_of(response).y;
  const ImVec2 box_min(response.min.x, middle - CHECK_BOX_SIDE / 2);
  const ImVec2 box_max(response.min.x + CHECK_BOX_SIDE, middle + CHECK_BOX_SIDE / 2);
  if (on) {
    painter.AddRectFilled(box_min, box_max, to_imgui(shade(ACCENT, strength)), CHECK_BOX_ROUNDING);
    paint_icon(painter, ImVec2(box_min.x + TICK_INSET, box_min.y + TICK_INSET),
               ImVec2(box_max.x - TICK_INSET, box_max.y - TICK_INSET), IconKind::Check,
               shade(ON_ACCENT, strength));
  } else {
    const bool lit = response.enabled && response.hovered;
    painter.AddRectFilled(box_min, box_max, to_imgui(shade(lit ? HOVER_FILL : SURFACE, strength)),
                          CHECK_BOX_ROUNDING);
    detail::stroke_inside(painter, box_min, box_max, CHECK_BOX_ROUNDING,
                          shade(lit ? OUTLINE : BORDER, strength), 1.0f);
  }
  paint_text_job(painter, box_max.x + CHECK_BOX_LABEL_GAP, middle, label_size.x + 1, label,
                 BODY_FONT, shade(TEXT, strength));
  detail::point_while_hovered(response);
  return response;
}

Response show_fleet_check_box(bool& many_machines, bool allowed) {
  ImGui::BeginDisabled(!allowed);
  const Response response = add_check_box(FLEET_CHOICE, many_machines);
  ImGui::EndDisabled();
  return response;
}

} // namespace quorvel::desktop::kit

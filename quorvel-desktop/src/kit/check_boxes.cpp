/*
 * Draws check boxes and a wide toggle row, both built on detail::add_control, which reserves the
 * space, reports the click and reports whether the item is visible. add_check_box flips the
 * caller's bool itself, while add_toggle_row only reads its state and leaves the change to the
 * caller. Both return early when the item is clipped, and otherwise paint from the focus ring and
 * background up to the tick, because later draw calls cover earlier ones.
 */
#include "quorvel/desktop/kit/check_boxes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {

namespace {

constexpr float CHECK_BOX_LABEL_GAP = 8.0f;
constexpr float CHECK_BOX_HEIGHT = 24.0f;
constexpr float CHECK_BOX_ROUNDING = 4.0f;
constexpr float TICK_INSET = 2.0f;
constexpr float TOGGLE_ROW_PADDING = 10.0f;
constexpr float TOGGLE_ROW_ICON = 18.0f;
constexpr float TOGGLE_ROW_GAP = 10.0f;
constexpr float TOGGLE_ROW_LINE_GAP = 2.0f;
constexpr float TOGGLE_ROW_ROUNDING = 7.0f;
constexpr float TOGGLE_ROW_TINT = 0.14f;

// A label 16 high still gives the minimum height of 24; one 30 high gives 30, and the box is then
// centred beside it.
ImVec2 check_box_size(const ImVec2& label_size) {
  return ImVec2(CHECK_BOX_SIDE + CHECK_BOX_LABEL_GAP + label_size.x,
                std::max(CHECK_BOX_HEIGHT, label_size.y));
}

} // namespace

// Needs an item already placed in this window, since the last item's right edge decides whether
// the box still fits on its line. With that edge at 200, a spacing of 8 and a box 100 wide, the
// content must reach at least to 308.
Response add_check_box_in_row(std::string_view label, bool& on) {
  const float width = check_box_size(measure_text(label, BODY_FONT)).x;
  const float right_after = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
  // The content region is relative to the window, so the window's position is added to compare it
  // with the item's screen coordinates.
  if (right_after <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) {
    // When this is skipped, the cursor already stands on the next line, which is what wraps the
    // box.
    ImGui::SameLine();
  }
  return add_check_box(label, on);
}

// The id comes from the label, so two boxes with the same label need different ImGui id scopes
// around them.
Response add_check_box(std::string_view label, bool& on) {
  const ImVec2 label_size = measure_text(label, BODY_FONT);
  const ImVec2 size = check_box_size(label_size);
  const auto [response, visible] = detail::add_control(detail::id_of(label), size);
  // Flipping before the painting lets the new state show in the same frame. add_control clears the
  // click of a disabled control, so a disabled box keeps its value.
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
    // Stroking inside the rect keeps an empty box exactly as large as a filled one.
    detail::stroke_inside(painter, box_min, box_max, CHECK_BOX_ROUNDING,
                          shade(lit ? OUTLINE : BORDER, strength), 1.0f);
  }
  paint_text_job(painter, box_max.x + CHECK_BOX_LABEL_GAP, middle, label_size.x + 1, label,
                 BODY_FONT, shade(TEXT, strength));
  detail::point_while_hovered(response);
  return response;
}

// `checked` is passed by value: the caller has to act on `clicked`, and the row shows the new
// state the next time it is called with it.
Response add_toggle_row(IconKind icon, std::string_view title, std::string_view description,
                        bool checked, float width) {
  // The tick's column is set aside even while unchecked, so toggling never wraps the text anew. A
  // row 300 wide leaves 242 less CHECK_BOX_SIDE for the text; a very narrow one still gets a width
  // of 1.
  const float text_width = std::max(
      width - 2 * TOGGLE_ROW_PADDING - TOGGLE_ROW_ICON - 2 * TOGGLE_ROW_GAP - CHECK_BOX_SIDE, 1.0f);
  const std::vector<TextSection> title_text{{std::string(title), BUTTON_FONT, TEXT}};
  const std::vector<TextSection> description_text{{std::string(description), SMALL_FONT, MUTED}};
  // Both texts are laid out before the control is added, because the row's height depends on how
  // they wrap.
  const TextLayout title_layout = layout_sections(title_text, text_width);
  const TextLayout description_layout = layout_sections(description_text, text_width);
  const float text_height = title_layout.size.y + TOGGLE_ROW_LINE_GAP + description_layout.size.y;
  // Text 30 high gives a row of 50; text 12 high gives 38, as the icon's 18 is then the taller
  // part.
  const ImVec2 size(width, 2 * TOGGLE_ROW_PADDING + std::max(text_height, TOGGLE_ROW_ICON));
  const auto [response, visible] = detail::add_control(detail::id_of(title), size);
  if (!visible) {
    return response;
  }
  const float strength = response.enabled ? 1.0f : HALF;
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_focus_ring(painter, response);
  const bool lit = response.enabled && response.hovered;
  // The checked look wins over the hover look, both here and in the outline below, so a checked
  // row does not change its fill or outline under the pointer.
  if (checked) {
    painter.AddRectFilled(response.min, response.max,
                          to_imgui(shade(ACCENT, TOGGLE_ROW_TINT * strength)), TOGGLE_ROW_ROUNDING);
  } else if (lit) {
    painter.AddRectFilled(response.min, response.max, to_imgui(shade(HOVER_FILL, strength)),
                          TOGGLE_ROW_ROUNDING);
  }
  detail::stroke_inside(painter, response.min, response.max, TOGGLE_ROW_ROUNDING,
                        shade(checked ? ACCENT
                              : lit   ? OUTLINE
                                      : BORDER,
                              strength),
                        1.0f);
  // The icon stays level with the top of the title however tall the row grows, while the tick
  // further down is centred on the row's height.
  const ImVec2 icon_min(response.min.x + TOGGLE_ROW_PADDING, response.min.y + TOGGLE_ROW_PADDING);
  paint_icon(painter, icon_min, ImVec2(icon_min.x + TOGGLE_ROW_ICON, icon_min.y + TOGGLE_ROW_ICON),
             icon, shade(checked ? ACCENT : MUTED, strength));
  const ImVec2 text_at(icon_min.x + TOGGLE_ROW_ICON + TOGGLE_ROW_GAP, icon_min.y);
  paint_layout(painter, text_at, title_layout);
  paint_layout(painter, ImVec2(text_at.x, text_at.y + title_layout.size.y + TOGGLE_ROW_LINE_GAP),
               description_layout);
  if (checked) {
    const float middle = detail::centre_of(response).y;
    const ImVec2 tick_min(response.max.x - TOGGLE_ROW_PADDING - CHECK_BOX_SIDE,
                          middle - CHECK_BOX_SIDE / 2);
    painter.AddRectFilled(tick_min,
                          ImVec2(tick_min.x + CHECK_BOX_SIDE, tick_min.y + CHECK_BOX_SIDE),
                          to_imgui(shade(ACCENT, strength)), CHECK_BOX_ROUNDING);
    paint_icon(
        painter, ImVec2(tick_min.x + TICK_INSET, tick_min.y + TICK_INSET),
        ImVec2(tick_min.x + CHECK_BOX_SIDE - TICK_INSET, tick_min.y + CHECK_BOX_SIDE - TICK_INSET),
        IconKind::Check, shade(ON_ACCENT, strength));
  }
  detail::point_while_hovered(response);
  return response;
}

// When not allowed, the box keeps showing the value of `many_machines` but cannot change it:
// add_control reads the disabled state through layout_enabled and reports no click.
Response show_fleet_check_box(bool& many_machines, bool allowed) {
  ImGui::BeginDisabled(!allowed);
  const Response response = add_check_box(FLEET_CHOICE, many_machines);
  ImGui::EndDisabled();
  return response;
}

} // namespace quorvel::desktop::kit

/*
 * Draws the kit's clickable controls: filled, icon, text, area and menu buttons. Each measures its
 * content, reserves a control of that size, paints it by hand in the window's draw list according
 * to the response, and returns the response for the caller to act on. When the control is not
 * visible, painting is skipped but the response is still returned. IDs come from the label,
 * tooltip or an explicit id, so equal ones in the same ID scope collide.
 */
#include "quorvel/desktop/kit/buttons.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <algorithm>
#include <string>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;
using detail::CORNER_RADIUS;
using detail::id_of;

namespace {

constexpr float ICON_SQUARE = 16.0f;
constexpr float ICON_INSET = 6.0f;
constexpr float SMALL_BUTTON_ICON = 14.0f;
constexpr float SMALL_BUTTON_RADIUS = 5.0f;
// The margin at either end of a button with a shortcut, and the least room between its texts.
constexpr float SHORTCUT_MARGIN = 12.0f;
constexpr float SHORTCUT_GAP = 24.0f;

// Gives one corner of a square around the centre: side 16 at (20, 15) runs from (12, 7) to (28,
// 23).
ImVec2 square_at(ImVec2 centre, float side, bool max_corner) {
  const float half = side / 2;
  return max_corner ? ImVec2(centre.x + half, centre.y + half)
                    : ImVec2(centre.x - half, centre.y - half);
}

void paint_icon_centred(ImDrawList& painter, ImVec2 centre, float side, IconKind icon,
                        Colour colour) {
  paint_icon(painter, square_at(centre, side, false), square_at(centre, side, true), icon, colour);
}

} // namespace

Response add_filled_button(IconKind icon, std::string_view label, Colour fill, Colour outline,
                           Colour text_colour) {
  const bool has_icon = icon != NO_ICON;
  const ImVec2 label_size = measure_text(label, BUTTON_FONT);
  // The 26 is 13 points at each end, and an icon moves the label by 22, from 13 to 35. A label 60
  // wide makes a button of 86, or 108 with an icon, and 13 points stay free on the right in both
  // cases. A change here must match the offsets used below.
  const float width = label_size.x + 26 + (has_icon ? 22 : 0);
  const auto [response, visible] = add_control(id_of(label), ImVec2(width, BUTTON_HEIGHT));
  if (!visible) {
    return response;
  }
  // Being disabled is tested before hovering and replaces the caller's three colours, so a
  // disabled button does not light up.
  if (!response.enabled) {
    fill = PANEL;
    outline = BORDER;
    text_colour = shade(MUTED, DISABLED_LABEL);
  } else if (response.hovered) {
    fill = lighten(fill);
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(response.min, response.max, to_imgui(fill), CORNER_RADIUS);
  detail::stroke_inside(painter, response.min, response.max, CORNER_RADIUS, outline, 1.0f);
  detail::paint_focus_ring(painter, response);
  const float middle = centre_of(response).y;
  float label_left = response.min.x + 13;
  if (has_icon) {
    paint_icon_centred(painter, ImVec2(response.min.x + 20, middle), ICON_SQUARE, icon,
                       text_colour);
    label_left = response.min.x + 35;
  }
  // The width passed is one point more than the measured one, which leaves slack for rounding when
  // the text is laid out.
  paint_text_job(painter, label_left, middle, label_size.x + 1, label, BUTTON_FONT, text_colour);
  detail::point_while_hovered(response);
  return response;
}

Response add_icon_button(IconKind icon, std::string_view tooltip) {
  // The tooltip also serves as the ID, so two buttons with the same tooltip need separate ID
  // scopes.
  const auto [response, visible] =
      add_control(id_of(tooltip), ImVec2(ICON_BUTTON_SIDE, ICON_BUTTON_SIDE));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_hover_background(painter, response);
  detail::paint_focus_ring(painter, response);
  const Colour colour = !response.enabled  ? shade(MUTED, DISABLED_ICON)
                        : response.hovered ? TEXT
                                           : MUTED;
  paint_icon(painter, ImVec2(response.min.x + ICON_INSET, response.min.y + ICON_INSET),
             ImVec2(response.max.x - ICON_INSET, response.max.y - ICON_INSET), icon, colour);
  // Without this flag ImGui reports a disabled item as not hovered, and the tooltip would be
  // missing on a disabled button.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    // The precision bounds the read to the view, which need not end in a zero, and the fixed
    // format keeps percent signs in the tooltip literal.
    ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
  }
  return response;
}

Response add_small_icon_button(ImVec2 min, ImVec2 max, std::string_view id, IconKind icon,
                               std::string_view tooltip) {
  // The button goes at a given place, often over something already laid out, so the cursor is
  // saved here and put back right after the control is added. That happens before the visibility
  // test, so the early return leaves the cursor restored too.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(min);
  const auto [response, visible] = add_control(id_of(id), ImVec2(max.x - min.x, max.y - min.y));
  ImGui::SetCursorScreenPos(cursor);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.hovered) {
    painter.AddRectFilled(response.min, response.max, to_imgui(BORDER), SMALL_BUTTON_RADIUS);
  }
  detail::paint_focus_ring(painter, response);
  paint_icon_centred(painter, centre_of(response), SMALL_BUTTON_ICON, icon,
                     response.hovered ? TEXT : MUTED);
  if (response.hovered) {
    ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
  }
  return response;
}

Response add_accent_text_button(std::string_view text) {
  const ImVec2 size = measure_text(text, ACCENT_TEXT_FONT);
  // Adds 6 points at each side and 4 above and below, which matches the text offset of 6 used when
  // painting.
  const auto [response, visible] = add_control(id_of(text), ImVec2(size.x + 12, size.y + 8));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.enabled) {
    detail::paint_hover_background(painter, response);
  }
  detail::paint_focus_ring(painter, response);
  paint_text_job(painter, response.min.x + 6, centre_of(response).y, size.x + 1, text,
                 ACCENT_TEXT_FONT, response.enabled ? ACCENT : shade(ACCENT, HALF));
  detail::point_while_hovered(response);
  return response;
}

// Makes an arbitrary rectangle clickable and paints nothing but the focus ring; what the area
// looks like is up to the caller. The layout cursor ends where it began.
Response add_area_button(ImVec2 min, ImVec2 max, ImGuiID id) {
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(min);
  const auto [response, visible] = add_control(id, ImVec2(max.x - min.x, max.y - min.y));
  ImGui::SetCursorScreenPos(cursor);
  if (visible) {
    detail::paint_focus_ring(*ImGui::GetWindowDrawList(), response);
  }
  return response;
}

// Places a menu at the button's left edge and gap below it, then moves it to fit the work area.
// With a work area from 0 to 800, a menu 200 wide and a button at 700, x becomes 600. Near the
// bottom the menu slides up and may cover the button.
ImVec2 menu_position_below(ImVec2 button_min, ImVec2 button_max, float gap, ImVec2 size,
                           ImVec2 work_min, ImVec2 work_max) {
  // The lower bound is applied last, so a menu larger than the work area keeps its left edge in
  // view: 900 wide in 0 to 800 gives -100, then 0. The next line does the same for the top.
  const float x = std::max(std::min(button_min.x, work_max.x - size.x), work_min.x);
  const float y = std::max(std::min(button_max.y + gap, work_max.y - size.y), work_min.y);
  return ImVec2(x, y);
}

Response add_menu_item(IconKind icon, std::string_view label, Colour colour) {
  const ImVec2 label_size = measure_text(label, BODY_FONT);
  // Fills the row so that the whole width reacts, but is not narrower than the label plus 50: 36
  // before it for the icon and 14 after it.
  const float width = std::max(label_size.x + 50, ImGui::GetContentRegionAvail().x);
  auto [response, visible] = add_control(id_of(label), ImVec2(width, BUTTON_HEIGHT));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.enabled) {
    detail::paint_hover_background(painter, response);
  }
  detail::paint_focus_ring(painter, response);
  const Colour label_colour = response.enabled ? colour : shade(MUTED, HALF);
  // An item in the plain TEXT colour gets a quieter icon, while one in a special colour carries
  // that colour on both icon and label.
  const Colour icon_colour = !response.enabled ? shade(MUTED, HALF)
                             : colour == TEXT  ? MUTED
                                               : colour;
  const float middle = centre_of(response).y;
  paint_icon_centred(painter, ImVec2(response.min.x + 18, middle), ICON_SQUARE, icon, icon_colour);
  paint_text_job(painter, response.min.x + 36, middle, label_size.x + 1, label, BODY_FONT,
                 label_colour);
  if (response.clicked) {
    // Closes the pop-up this item is drawn in, so it has to be called between that pop-up's begin
    // and end.
    ImGui::CloseCurrentPopup();
  }
  return response;
}

Response add_button_with_shortcut(std::string_view label, std::string_view shortcut) {
  const ImVec2 label_size = measure_text(label, BODY_FONT);
  const ImVec2 shortcut_size = measure_text(shortcut, BODY_FONT);
  // The narrowest width at which the texts stay apart: a label of 80 and a shortcut of 40 need 12
  // + 80 + 24 + 40 + 12 = 168. Any further room goes between them.
  const float least =
      SHORTCUT_MARGIN + label_size.x + SHORTCUT_GAP + shortcut_size.x + SHORTCUT_MARGIN;
  const float width = std::max(least, ImGui::GetContentRegionAvail().x);
  const auto [response, visible] = add_control(id_of(label), ImVec2(width, BUTTON_HEIGHT));
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (response.enabled) {
    detail::paint_hover_background(painter, response);
  }
  detail::paint_focus_ring(painter, response);
  const float middle = centre_of(response).y;
  paint_text_job(painter, response.min.x + SHORTCUT_MARGIN, middle, label_size.x + 1, label,
                 BODY_FONT, response.enabled ? TEXT : shade(MUTED, HALF));
  // Starts at the right edge less the margin and the text's own width, so shortcuts of different
  // lengths line up on the right.
  paint_text_job(painter, response.max.x - SHORTCUT_MARGIN - shortcut_size.x, middle,
                 shortcut_size.x + 1, shortcut, BODY_FONT,
                 response.enabled ? MUTED : shade(MUTED, HALF));
  detail::point_while_hovered(response);
  return response;
}

// Returns true once the entry is clicked, whether or not there was a pop-up to close.
bool menu_entry_with_shortcut(bool enabled, std::string_view label, std::string_view shortcut) {
  ImGui::BeginDisabled(!enabled);
  const Response response = add_button_with_shortcut(label, shortcut);
  // Has to run before the early return, since each BeginDisabled needs its EndDisabled.
  ImGui::EndDisabled();
  if (!response.clicked) {
    return false;
  }
  // Only the innermost menu or pop-up closes: ImGui's own closing would take the parents of a
  // submenu with it.
  ImGuiContext& g = *GImGui;
  // BeginPopupStack holds the pop-ups being drawn at this moment, so its last entry is the one
  // around this item. Outside any pop-up the index is -1 and nothing is closed.
  const int innermost = g.BeginPopupStack.Size - 1;
  // The open stack may be shorter or hold another pop-up at this level, for example if this one
  // was already closed during the frame. Comparing the IDs keeps the call from closing a different
  // one.
  if (innermost >= 0 && innermost < g.OpenPopupStack.Size &&
      g.BeginPopupStack[innermost].PopupId == g.OpenPopupStack[innermost].PopupId) {
    // Cuts the open stack down to this many levels: for a submenu at index 1, the parent at index
    // 0 stays open. The true gives focus back to the window beneath.
    ImGui::ClosePopupToLevel(innermost, true);
    if (ImGuiWindow* focused = g.NavWindow) {
      // Keeps the navigation highlight from flashing for a frame on the window that regains focus.
      focused->DC.NavHideHighlightOneFrame = true;
    }
  }
  return true;
}

} // namespace quorvel::desktop::kit

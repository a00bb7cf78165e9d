/*
 * Draws the rows, labels and buttons of the file views with ImGui and hands hover, focus and
 * clicks back to the caller. The interactive widgets built here follow one path: measure the
 * content, reserve a rectangle through add_control under an id combined from a fixed word and the
 * name, then paint into the window's draw list only if the control is visible. No state is kept
 * here between frames, so a widget depends on its arguments and on ImGui's current style and
 * layout.
 */
#include "quorvel/desktop/kit/file_widgets.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;
using detail::CORNER_RADIUS;

namespace {

constexpr float NAME_ICON = 16.0f;
constexpr float NAME_ICON_GAP = 8.0f;
constexpr FontKey NAME_FONT{FontFamily::Proportional, 14.0f};
constexpr FontKey DROPDOWN_FONT{FontFamily::Semibold, 14.0f};
constexpr float DROPDOWN_ICON = 16.0f;
constexpr float DROPDOWN_CHEVRON = 14.0f;

// A colour as the current layout shows it: faded by the opacity of a disabled scope.
Colour as_layout_shows(Colour colour) {
  // Draw-list calls take a colour as given, so the style's Alpha, which BeginDisabled lowers, has
  // to be applied here. Without it a disabled row would look like an enabled one.
  return shade(colour, ImGui::GetStyle().Alpha);
}

void paint_icon_centred(ImDrawList& painter, ImVec2 centre, float side, IconKind icon,
                        Colour colour) {
  const float half = side / 2;
  paint_icon(painter, ImVec2(centre.x - half, centre.y - half),
             ImVec2(centre.x + half, centre.y + half), icon, colour);
}

// The folder icon and the name between `left` and `right`, centred on `middle`; whether the name
// had to be cut.
bool paint_icon_and_name(ImDrawList& painter, float left, float right, float middle,
                         std::string_view name) {
  // With `left` at 100 the icon spans 100 to 116 and the text starts at 124.
  paint_icon_centred(painter, ImVec2(left + NAME_ICON / 2, middle), NAME_ICON, IconKind::Files,
                     as_layout_shows(ACCENT));
  const float text_left = left + NAME_ICON + NAME_ICON_GAP;
  // In a row narrower than the icon and its gap, the space left for text would be negative; it is
  // held at 0.
  const LaidOutText laid =
      layout_elided_text(name, NAME_FONT, as_layout_shows(TEXT), std::max(right - text_left, 0.0f));
  paint_text(painter, ImVec2(text_left, middle - laid.size.y / 2), laid);
  return laid.elided;
}

void show_whole_name(std::string_view name, const Response& row) {
  // The position applies to the next window begun, so it has to be set before BeginTooltip. It
  // lies 2 below the row, which keeps the row itself uncovered.
  ImGui::SetNextWindowPos(ImVec2(row.min.x + NAME_TOOLTIP_OFFSET, row.max.y + 2));
  ImGui::BeginTooltip();
  // A string_view need not end in a null character, so both ends are passed.
  ImGui::TextUnformatted(name.data(), name.data() + name.size());
  ImGui::EndTooltip();
}

} // namespace

FontFamily semibold_font() {
  return FontFamily::Semibold;
}

void two_line_label(float spacing, std::string_view title, std::string_view line) {
  // The group turns both lines into one layout item, so a SameLine after it continues beside the
  // pair and not beside the second line alone.
  ImGui::BeginGroup();
  // Only the vertical spacing is replaced; the horizontal one keeps its current value.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, spacing));
  add_heading(title);
  add_muted_label(line);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void muted_note(std::string_view text) {
  ImGui::Dummy(ImVec2(0, 10));
  add_muted_label(text);
}

void semibold_count_line(std::string_view a, std::string_view b, std::string_view c) {
  // For "3", "12" and "4 MB" the line reads "3 of 12 · 4 MB".
  const std::string line = fmt::format("{} of {} \u00b7 {}", a, b, c);
  ImGui::PushFont(kit_context().fonts().find(BODY_SEMIBOLD_FONT).font);
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
  ImGui::PopFont();
}

// The row fills the available width. Its id comes from the name, so equal names need different
// ImGui id scopes to stay apart.
Response icon_name_row(std::string_view name) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  // The taller of icon and text decides: a text height of 19 gives 19, one of 14 gives the icon's
  // 16.
  const float height = std::max(NAME_ICON, measure_text(name, NAME_FONT).y);
  const auto [response, visible] = add_control(combine_id(ImGui::GetID("icon-name"), name),
                                               ImVec2(width, height), detail::Sense::Hover);
  if (visible) {
    const bool cut = paint_icon_and_name(*ImGui::GetWindowDrawList(), response.min.x,
                                         response.max.x, centre_of(response).y, name);
    if (cut && response.hovered) {
      show_whole_name(name, response);
    }
  }
  return response;
}

Response path_field(std::string& buffer) {
  return add_text_field(buffer, PATH_FIELD_HINT);
}

Response add_dropdown_button(IconKind icon, std::string_view label, float max_label_width) {
  // The label is laid out before the control exists because its width, at most max_label_width,
  // decides the button's size.
  const LaidOutText laid = layout_elided_text(label, DROPDOWN_FONT, TEXT, max_label_width);
  const auto [response, visible] =
      add_control(combine_id(ImGui::GetID("dropdown"), label),
                  ImVec2(laid.size.x + DROPDOWN_BUTTON_FRAME, DROPDOWN_BUTTON_HEIGHT));
  // The space is already reserved at this point, so leaving early skips only the painting and the
  // layout below stays put.
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(response.min, response.max,
                        to_imgui(as_layout_shows(response.hovered ? DROPDOWN_HOVER_FILL : SURFACE)),
                        CORNER_RADIUS);
  detail::stroke_inside(painter, response.min, response.max, CORNER_RADIUS,
                        as_layout_shows(response.focused ? ACCENT : BORDER), 1.0f);
  const float middle = centre_of(response).y;
  // Centred at 20, the 16-wide icon covers 12 to 28, which leaves 7 before the label at 35. The
  // chevron covers 24 to 10 from the right edge.
  paint_icon_centred(painter, ImVec2(response.min.x + 20, middle), DROPDOWN_ICON, icon,
                     as_layout_shows(MUTED));
  paint_icon_centred(painter, ImVec2(response.max.x - 17, middle), DROPDOWN_CHEVRON,
                     IconKind::ChevronDown, as_layout_shows(MUTED));
  // Only the colour changes on this copy, which avoids laying the label out a second time.
  LaidOutText shown = laid;
  shown.colour = as_layout_shows(TEXT);
  paint_text(painter, ImVec2(response.min.x + 35, middle - laid.size.y / 2), shown);
  detail::point_while_hovered(response);
  return response;
}

// Draws a machine's name over its state with a "more" button to the right. A click on either part
// returns true, so the caller cannot tell the two apart.
bool machine_details_row(std::string_view name, bool online) {
  const std::string_view state = online ? MACHINE_ONLINE : MACHINE_OFFLINE;
  const ImVec2 name_size = measure_text(name, HEADING_FONT);
  const ImVec2 state_size = measure_text(state, BODY_FONT);
  const float height = std::max(name_size.y + 2 + state_size.y, ICON_BUTTON_SIDE);
  // Keeps room on the same line for the button and for the spacing that SameLine puts before it.
  const float width = std::max(
      ImGui::GetContentRegionAvail().x - ICON_BUTTON_SIDE - ImGui::GetStyle().ItemSpacing.x, 0.0f);
  const auto [row, visible] =
      add_control(combine_id(ImGui::GetID("machine-details"), name), ImVec2(width, height));
  if (visible) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    detail::paint_hover_background(painter, row);
    detail::paint_focus_ring(painter, row);
    paint_text(painter, row.min, layout_elided_text(name, HEADING_FONT, TEXT, width));
    paint_text(painter, ImVec2(row.min.x, row.min.y + name_size.y + 2),
               layout_elided_text(state, BODY_FONT, MUTED, width));
    if (row.hovered) {
      const std::string hint = fmt::format(MACHINE_ROW_HINT, name);
      // The hint goes through "%s" because a percent sign in a machine's name would otherwise be
      // read as a format.
      ImGui::SetTooltip("%s", hint.c_str());
    }
  }
  ImGui::SameLine();
  // SameLine returns to the top of the row; this moves the cursor down by half the spare height. A
  // row 10 taller than the button puts it 5 lower.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, row.min.y + (height - ICON_BUTTON_SIDE) / 2));
  // Stored before the `||` below, so the button is still submitted in a frame where the row was
  // clicked. Inside the expression, short-circuiting would skip it.
  const bool details =
      add_icon_button(IconKind::More, fmt::format(MACHINE_DETAILS_TOOLTIP, name)).clicked;
  return row.clicked || details;
}

bool folder_row(bool enabled, std::string_view name) {
  // Has to be matched by EndDisabled on every path, which is why painting sits inside an `if` and
  // there is no early return.
  ImGui::BeginDisabled(!enabled);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const auto [response, visible] =
      add_control(combine_id(ImGui::GetID("folder-row"), name), ImVec2(width, FOLDER_ROW_HEIGHT));
  if (visible) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    if (response.hovered || response.focused) {
      painter.AddRectFilled(response.min, response.max, to_imgui(SURFACE), CORNER_RADIUS);
    }
    detail::paint_focus_ring(painter, response);
    const bool cut =
        paint_icon_and_name(painter, response.min.x + FOLDER_ROW_INSET,
                            response.max.x - FOLDER_ROW_INSET, centre_of(response).y, name);
    // The tooltip appears only for a shortened name, as an uncut one can be read in the row.
    if (cut && response.hovered) {
      show_whole_name(name, response);
    }
  }
  ImGui::EndDisabled();
  return response.clicked;
}

} // namespace quorvel::desktop::kit

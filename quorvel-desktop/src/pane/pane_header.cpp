/*
 * Draws the strip along the top of a pane and turns clicks on it into actions appended to the
 * caller's list, without changing the pane itself. The strip is registered as one ImGui widget
 * first, then painted from back to front, and its close and fill buttons come last so that they
 * lie on top. The shell's status sets the dot's colour and, while broadcasting, decides between a
 * tinted strip and a note in the title.
 */
#include "quorvel/desktop/pane/pane_header.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/pane/pane_ids.h"

#include "quorvel/base/overloaded.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace quorvel::desktop {

namespace {

constexpr float HEADER_LINE_Y = 25.5f;
constexpr float HEADER_BAR_HEIGHT = 2;
constexpr float HEADER_DOT_AT = 14;
constexpr float HEADER_DOT_RADIUS = 3.5f;
constexpr float HEADER_TITLE_LEFT = 26;
// What the title leaves at the right: room for the buttons, or a margin.
constexpr float HEADER_ROOM_FOR_BUTTONS = 56;
constexpr float HEADER_TITLE_MARGIN = 10;
constexpr float HEADER_BUTTON_WIDTH = 22;
constexpr float HEADER_BUTTON_TOP = 4;
constexpr float HEADER_BUTTON_BOTTOM = 24;
// The buttons' centres, from the header's right edge.
constexpr float HEADER_CLOSE_CENTRE = 15;
// With a width of 22, the close button covers 4 to 26 from the right edge and this one 28 to 50,
// both inside the 56 the title leaves free. Change these values together.
constexpr float HEADER_FILL_CENTRE = 39;
constexpr kit::FontKey HEADER_ACTIVE_FONT{kit::FontFamily::Semibold, 13};
constexpr kit::FontKey HEADER_FONT{kit::FontFamily::Proportional, 13};

bool is_running(const ShellStatus& status) {
  return std::holds_alternative<shell_status::Running>(status);
}

} // namespace

kit::Colour pane_status_colour(const ShellStatus& status) {
  // There is no catch-all case, so a status added to the variant fails to compile until it gets a
  // colour here.
  return std::visit(base::Overloaded{
                        [](const shell_status::Starting&) { return kit::AMBER; },
                        [](const shell_status::Running&) { return kit::GREEN; },
                        [](const shell_status::Reconnecting&) { return kit::AMBER; },
                        [](const shell_status::Ended&) { return kit::MUTED; },
                        [](const shell_status::Failed&) { return kit::RED; },
                        [](const shell_status::Gone&) { return kit::RED; },
                    },
                    status);
}

// A machine "box" with account "root" reads "box as root". The two notes are independent and can
// both follow.
std::string pane_header_title(const TerminalPane& pane, const PaneView& view,
                              const ShellStatus& status) {
  std::string title = pane.machine_name;
  if (pane.account) {
    title += " as ";
    title += *pane.account;
  }
  // Complements the amber tint in show_pane_header: while broadcasting, a running pane gets the
  // tint and any other gets this note.
  if (view.broadcast && !is_running(status)) {
    title += NOT_RECEIVING;
  }
  if (view.zoomed) {
    title += OTHER_PANES_HIDDEN;
  }
  return title;
}

// Must be called inside an ImGui window, since it adds items and paints to the current window's
// draw list.
void show_pane_header(const TerminalPane& pane, const PaneView& view, const ShellStatus& status,
                      std::vector<PaneAction>& actions) {
  if (!view.show_header) {
    return;
  }
  const float x0 = view.rect.min_x;
  const float y0 = view.rect.min_y;
  const float x1 = view.rect.max_x;
  const ImVec2 min(x0, y0);
  const ImVec2 max(x1, y0 + PANE_HEADER_HEIGHT);
  const ImGuiID id = pane_widget_id(pane.id, "header");

  // The header is one widget under its buttons: they take the pointer where they lie.
  const ImRect rect(min, max);
  // ItemAdd returns false for a header that is clipped away, and then clicks are not looked at.
  if (ImGui::ItemAdd(rect, id)) {
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(rect, id, &hovered, &held,
                                               ImGuiButtonFlags_PressedOnClickRelease |
                                                   ImGuiButtonFlags_PressedOnDoubleClick |
                                                   ImGuiButtonFlags_AllowItemOverlap);
    ImGui::SetItemAllowOverlap();
    // A double click yields two actions over its course: Focus when the first click is released,
    // then ToggleFill when the second goes down.
    if (pressed) {
      actions.push_back(hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)
                            ? PaneAction::ToggleFill
                            : PaneAction::Focus);
    }
  }
  // Tested against the rectangle and not the widget's own hovered flag, because the buttons take
  // that flag away when the pointer is on them. With it, they would vanish just as the pointer
  // arrived. Allowing an active item keeps them shown while one is held down.
  const bool pointer_over =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
      ImGui::IsMouseHoveringRect(min, max, false);

  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(min, max, kit::to_imgui(kit::BG_FAINT));
  if (view.broadcast && is_running(status)) {
    painter.AddRectFilled(min, max, kit::to_imgui(kit::shade(kit::AMBER, kit::TINT)));
  }
  painter.AddLine(ImVec2(x0, y0 + HEADER_LINE_Y), ImVec2(x1, y0 + HEADER_LINE_Y),
                  kit::to_imgui(kit::BORDER), 1.0f);
  // Painted after the background and the tint, which would otherwise cover it.
  if (view.active) {
    painter.AddRectFilled(min, ImVec2(x1, y0 + HEADER_BAR_HEIGHT),
                          kit::to_imgui(view.broadcast ? kit::AMBER : kit::ACCENT));
  }
  painter.AddCircleFilled(ImVec2(x0 + HEADER_DOT_AT, y0 + HEADER_DOT_AT), HEADER_DOT_RADIUS,
                          kit::to_imgui(pane_status_colour(status)));

  // The buttons' visibility also sets the title's width. A header 300 wide leaves 218 for the
  // title with buttons and 264 without.
  const bool buttons_shown = view.active || view.zoomed || pointer_over;
  const float title_width = (x1 - x0) - HEADER_TITLE_LEFT -
                            (buttons_shown ? HEADER_ROOM_FOR_BUTTONS : HEADER_TITLE_MARGIN);
  kit::paint_text_job(painter, x0 + HEADER_TITLE_LEFT, y0 + HEADER_DOT_AT, title_width,
                      pane_header_title(pane, view, status),
                      view.active ? HEADER_ACTIVE_FONT : HEADER_FONT,
                      view.active ? kit::TEXT : kit::MUTED);
  if (!buttons_shown) {
    return;
  }
  // Scopes "close" and "fill" under this pane's header id, so that the same names in other panes
  // do not clash. The early return comes before this push, which keeps it paired with PopID.
  ImGui::PushOverrideID(id);
  // For a right edge at 300, the close button's centre is at 285 and it spans 274 to 296.
  const auto button_at = [&](float centre) {
    return std::pair{ImVec2(x1 - centre - HEADER_BUTTON_WIDTH / 2, y0 + HEADER_BUTTON_TOP),
                     ImVec2(x1 - centre + HEADER_BUTTON_WIDTH / 2, y0 + HEADER_BUTTON_BOTTOM)};
  };
  const auto [close_min, close_max] = button_at(HEADER_CLOSE_CENTRE);
  if (kit::add_small_icon_button(close_min, close_max, "close", kit::IconKind::Close,
                                 HEADER_CLOSE_TOOLTIP)
          .clicked) {
    actions.push_back(PaneAction::CloseAndStop);
  }
  const auto [fill_min, fill_max] = button_at(HEADER_FILL_CENTRE);
  if (kit::add_small_icon_button(fill_min, fill_max, "fill",
                                 view.zoomed ? kit::IconKind::Collapse : kit::IconKind::Expand,
                                 view.zoomed ? HEADER_SHOW_ALL_TOOLTIP : HEADER_FILL_TOOLTIP)
          .clicked) {
    actions.push_back(PaneAction::ToggleFill);
  }
  ImGui::PopID();
}

} // namespace quorvel::desktop

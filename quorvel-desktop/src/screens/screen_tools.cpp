/*
 * Draws the row of tools and the name group that the fixed and the floating bar share. Tools are
 * laid out from the right edge inwards, each returning where the next one ends, and the name gets
 * the room that is left. What a tool asks for is mostly pushed onto the caller's action list and
 * carried out after drawing; only the zoom switch changes the view at once. The stream's state is
 * copied under its lock first, so no drawing happens while it is held.
 */
#include "quorvel/desktop/screens/screen_menus.h"
#include "quorvel/desktop/screens/screens_page.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr float TOOL_GAP = 4;
constexpr float NAME_GAP = 12;
constexpr float MONITOR_TEXT_WIDTH = 120;
constexpr float TOOLS_MENU_GAP = 4;
constexpr kit::FontKey SCREEN_NAME_FONT{kit::FontFamily::Semibold, 15.0f};
constexpr kit::FontKey PICKER_FONT = kit::BUTTON_FONT;

// One consistent copy of what the bar needs, so that the chosen monitor and the list it belongs to
// come from the same moment.
struct BarReading {
  ScreenPhase phase;
  std::vector<proto::MonitorInfo> monitors;
  std::optional<std::uint32_t> monitor;
};

BarReading read_bar_state(ScreenStreamState& state) {
  const std::lock_guard lock(state.mutex);
  return BarReading{state.phase, state.monitors, state.monitor};
}

// The text may be a view because it points only at string literals, which outlive every frame.
struct NameState {
  kit::Colour dot;
  std::string_view text;
};

// The last branch takes the remaining phase, a failed stream: red and without words, since the
// state card explains the failure.
NameState name_state(const ScreenPhase& phase, bool view_only) {
  return std::visit(
      [&](const auto& value) -> NameState {
        using Phase = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Phase, ScreenPhase::Connecting>) {
          return {kit::AMBER, "Connecting\u2026"};
        } else if constexpr (std::is_same_v<Phase, ScreenPhase::Showing>) {
          return {kit::GREEN, view_only ? "Only watching" : ""};
        } else if constexpr (std::is_same_v<Phase, ScreenPhase::Reconnecting>) {
          return {kit::AMBER, "Reconnecting\u2026"};
        } else {
          return {kit::RED, ""};
        }
      },
      phase.value);
}

// A tool placed with its right edge at `right`, centred on `middle`; returns its left edge.
template <class Draw> float place_tool(float right, float middle, ImVec2 size, Draw draw) {
  // With `right` at 1000 and a tool 30 wide, drawing starts at 970 and 966 is returned: the gap of
  // 4 is already taken off, so the result serves as the next tool's right edge.
  ImGui::SetCursorScreenPos(ImVec2(right - size.x, middle - size.y * 0.5f));
  draw();
  return right - size.x - TOOL_GAP;
}

// The button of a menu opens it, or closes it when it was open as the button was pressed: that
// press, outside the menu, already closed it.
template <class Menu>
void show_menu(const kit::Response& button, const char* popup, float width, Menu menu) {
  // Lives in the kit's memory under the button's id, because the press and the click it leads to
  // can fall in different frames.
  bool& open_at_press = kit::kit_context().memory().get_or_make<bool>(
      kit::combine_id(button.id, "menu-open-at-press"));
  // Tests the rectangle itself, without clipping, so the press is noticed even when an open popup
  // keeps the button from being hovered.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
      ImGui::IsMouseHoveringRect(button.min, button.max, false)) {
    open_at_press = ImGui::IsPopupOpen(popup);
  }
  if (button.clicked) {
    if (!open_at_press) {
      ImGui::OpenPopup(popup);
    }
    // Cleared after use, so that a later click not preceded by a mouse press on the button, such
    // as one from the keyboard, opens the menu.
    open_at_press = false;
  }
  // The menu keeps inside the window: placed by the size it had when last drawn (at first its
  // least width; ImGui hides a popup's first frame while it measures it).
  kit::KitMemory& memory = kit::kit_context().memory();
  // References into the memory: the sizes written after drawing are the ones read here on the next
  // frame. The height starts at 0, as nothing is known of it yet.
  float& drawn_width = memory.get_or_make<float>(kit::combine_id(button.id, "menu-width"), width);
  float& drawn_height = memory.get_or_make<float>(kit::combine_id(button.id, "menu-height"), 0);
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  const ImVec2 work_max(viewport.WorkPos.x + viewport.WorkSize.x,
                        viewport.WorkPos.y + viewport.WorkSize.y);
  ImGui::SetNextWindowPos(kit::menu_position_below(
      button.min, button.max, TOOLS_MENU_GAP, ImVec2(std::max(drawn_width, width), drawn_height),
      viewport.WorkPos, work_max));
  // Sets only a least width; the menu grows to fit its contents.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup(popup)) {
    menu();
    drawn_width = ImGui::GetWindowWidth();
    drawn_height = ImGui::GetWindowHeight();
    ImGui::EndPopup();
  }
}

// The monitor picker: the monitor icon, "Screen N" cut to its width, and a chevron.
kit::Response add_monitor_picker(const std::string& text) {
  const kit::LaidOutText laid =
      kit::layout_elided_text(text, PICKER_FONT, kit::TEXT, MONITOR_TEXT_WIDTH);
  // From left to right: margin 10, icon 16, gap 6, the text, gap 6, chevron 12, margin 10. A text
  // 60 wide gives a picker of 120. The offsets used for painting below follow from these numbers,
  // and show_screen_tools repeats the sum to place the picker, so all three must change together.
  const ImVec2 size(10 + 16 + 6 + laid.size.x + 6 + 12 + 10, 28);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  const kit::Response response = kit::add_area_button(min, max, ImGui::GetID("monitor-picker"));
  // The area button is given its rectangle directly; the dummy item makes ImGui's layout count the
  // space.
  ImGui::Dummy(size);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(min, max, kit::to_imgui(response.hovered ? kit::HOVER_FILL : kit::SURFACE),
                        6);
  painter.AddRect(min, max, kit::to_imgui(kit::BORDER), 6);
  const float middle = (min.y + max.y) * 0.5f;
  kit::paint_icon(painter, ImVec2(min.x + 10, middle - 8), ImVec2(min.x + 26, middle + 8),
                  kit::IconKind::Screen, kit::MUTED);
  kit::paint_text(painter, ImVec2(min.x + 32, middle - laid.size.y * 0.5f), laid);
  kit::paint_icon(painter, ImVec2(max.x - 22, middle - 6), ImVec2(max.x - 10, middle + 6),
                  kit::IconKind::ChevronDown, kit::MUTED);
  return response;
}

} // namespace

// Restores the cursor at the end, so the tools take no room in the caller's layout.
void show_screen_tools(ScreenView& view, PictureRect rect, bool full_screen,
                       ScreenActions& actions) {
  const BarReading reading = read_bar_state(*view.stream);
  const float middle = (rect.min_y + rect.max_y) * 0.5f;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::PushID("tools");
  const ImVec2 icon(kit::ICON_BUTTON_SIDE, kit::ICON_BUTTON_SIDE);
  float right = rect.max_x;
  right = place_tool(right, middle, icon, [&] {
    if (kit::add_icon_button(kit::IconKind::Close, "Disconnect").clicked) {
      actions.push_back(ScreenAction{ScreenAction::Disconnect{}});
    }
  });
  right = place_tool(right, middle, icon, [&] {
    if (full_screen) {
      if (kit::add_icon_button(kit::IconKind::Collapse, "Leave full screen").clicked) {
        actions.push_back(ScreenAction{ScreenAction::SetFullScreen{false}});
      }
    } else if (kit::add_icon_button(kit::IconKind::Expand, "Full screen").clicked) {
      actions.push_back(ScreenAction{ScreenAction::SetFullScreen{true}});
    }
  });
  // Names the mode a click leads to, not the present one. The label is measured first because its
  // width, unlike that of an icon button, depends on the text.
  const std::string_view scale = view.actual_size ? "Fit" : "100%";
  const ImVec2 scale_text = kit::measure_text(scale, kit::ACCENT_TEXT_FONT);
  right = place_tool(right, middle, ImVec2(scale_text.x + 12, scale_text.y + 8), [&] {
    const kit::Response response = kit::add_accent_text_button(scale);
    if (response.hovered) {
      ImGui::SetTooltip("%s", view.actual_size
                                  ? "Show the whole desktop"
                                  : "Show every pixel. Move the pointer to see the rest.");
    }
    if (response.clicked) {
      view.actual_size = !view.actual_size;
    }
  });
  right = place_tool(right, middle, icon, [&] {
    if (view.view_only) {
      if (kit::add_icon_button(kit::IconKind::EyeOff, "Use the mouse and keyboard again").clicked) {
        actions.push_back(ScreenAction{ScreenAction::SetViewOnly{false}});
      }
    } else if (kit::add_icon_button(kit::IconKind::Eye, "Only watch, without mouse and keyboard")
                   .clicked) {
      actions.push_back(ScreenAction{ScreenAction::SetViewOnly{true}});
    }
  });
  // Special keys are input to the machine, so a view that only watches has no menu for them and
  // the tools to its left move up.
  if (!view.view_only) {
    right = place_tool(right, middle, icon, [&] {
      const kit::Response keys =
          kit::add_icon_button(kit::IconKind::Keyboard, "Keys that this computer keeps to itself");
      show_menu(keys, "special-keys", SPECIAL_KEYS_MENU_WIDTH,
                [&] { show_special_keys_menu(view.os, actions); });
    });
  }
  // With a single monitor there is nothing to choose. Monitors count from 0 and are shown from 1,
  // so index 1 reads "Screen 2"; until one is known, the first is assumed.
  if (reading.monitors.size() > 1) {
    const std::string text = "Screen " + std::to_string(reading.monitor.value_or(0) + 1);
    const kit::LaidOutText laid =
        kit::layout_elided_text(text, PICKER_FONT, kit::TEXT, MONITOR_TEXT_WIDTH);
    right = place_tool(right, middle, ImVec2(10 + 16 + 6 + laid.size.x + 6 + 12 + 10, 28), [&] {
      const kit::Response picker = add_monitor_picker(text);
      show_menu(picker, "monitors", MONITOR_MENU_WIDTH,
                [&] { show_monitor_menu(reading.monitors, reading.monitor, actions); });
    });
  }
  ImGui::PopID();
  // The name group: the state's dot, the name, and the state's words.
  ImGui::PushID("name");
  const NameState state = name_state(reading.phase, view.view_only);
  // Swaps the gap between tools, already taken off by the last place_tool, for the wider one
  // before the name: a `right` of 700 gives 700 + 4 - 12 = 692.
  const float name_right = right + TOOL_GAP - NAME_GAP;
  ImGui::SetCursorScreenPos(ImVec2(rect.min_x, middle - 6));
  kit::add_status_dot(state.dot);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  float x = rect.min_x + 12 + 8;
  const kit::TextRect name = kit::paint_text_job(painter, x, middle, name_right - x, view.name,
                                                 SCREEN_NAME_FONT, kit::TEXT);
  if (!state.text.empty()) {
    // The words start 8 after the painted name, and the max keeps them from starting left of where
    // the name began.
    x = std::max(name.max.x, x) + 8;
    kit::paint_text_job(painter, x, middle, name_right - x, state.text, kit::BODY_FONT, kit::MUTED);
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(cursor);
}

} // namespace quorvel::desktop

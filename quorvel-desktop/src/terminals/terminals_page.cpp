#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/pane/find_bar.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/term/scroll_pages.h"
#include "quorvel/desktop/terminals/terminal_keys.h"
#include "quorvel/desktop/terminals/terminal_menus.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvel::desktop {

namespace {

constexpr float TOOLS_INSET_X = 8;
constexpr float TOOLS_GAP = 2;
constexpr float TOOLS_SPACE = 6;
constexpr float STRIP_LEFT = 8;
constexpr float BROADCAST_BAR_INSET_X = 14;
constexpr float BAR_BROADCAST_ICON_SIDE = 18;
constexpr float DIVIDER_GRIP_MARGIN = 3;
constexpr kit::FontKey BAR_BROADCAST_TEXT_FONT{kit::FontFamily::Semibold, 14};
constexpr kit::ButtonStyle STOP_BROADCASTING_BUTTON{kit::BG, kit::BG, kit::AMBER};
constexpr kit::ButtonStyle SHOW_MACHINES_BUTTON{kit::BG, kit::ACCENT, kit::ACCENT};

TerminalTab* tab_on_page(TerminalsPage& page, std::uint64_t id) {
  const auto found = std::find_if(page.tabs.begin(), page.tabs.end(),
                                  [&](const TerminalTab& tab) { return tab.id == id; });
  return found == page.tabs.end() ? nullptr : &*found;
}

TerminalFaces terminals_page_faces() {
  const kit::FontTable& fonts = kit::kit_context().fonts();
  return {fonts.find(kit::MONOSPACE_FONT).font,
          fonts.find({kit::FontFamily::MonoBold, kit::MONOSPACE_FONT.size}).font};
}

// What the panes paint with this frame: the window's glyph cache for the font size when the
// window has one (the real window), else the font atlas's faces.
PanePainting terminals_page_painting(TerminalsPage& page, CellMetrics& metrics) {
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  PanePainting painting{terminals_page_faces(), nullptr, ImTextureID{}};
  if (page.glyphs != nullptr) {
    GlyphCache& cache = page.glyphs->begin_frame(glyph_pixel_size(page.font_size, 100, scale));
    painting.glyphs = &cache;
    painting.glyph_texture = page.glyphs->texture();
    metrics = terminal_cell_metrics(cache, scale);
  } else {
    metrics = terminal_cell_metrics(painting.faces, page.font_size, scale);
  }
  return painting;
}

// An icon button of the kit placed with its top-left corner at `at`.
kit::Response tool_button_at(ImVec2 at, kit::IconKind icon, std::string_view tooltip) {
  ImGui::SetCursorScreenPos(at);
  return kit::add_icon_button(icon, tooltip);
}

// The broadcast tool: disabled while the tab has one pane, filled amber while it broadcasts.
kit::Response show_broadcast_toggle(ImVec2 at, const TerminalTab& tab) {
  ImGui::SetCursorScreenPos(at);
  const kit::Response response = kit::add_enabled_icon_button(
      tab.panes.size() >= 2, kit::IconKind::Broadcast,
      tab.broadcast ? STOP_BROADCASTING : BROADCAST_TOOLTIP, BROADCAST_NEEDS_PANES);
  if (tab.broadcast) {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(response.min, response.max, kit::to_imgui(kit::AMBER), 7);
    kit::paint_icon(painter, ImVec2(response.min.x + 6, response.min.y + 6),
                    ImVec2(response.max.x - 6, response.max.y - 6), kit::IconKind::Broadcast,
                    kit::BG);
  }
  return response;
}

// A popup that the button at `button` opens and closes again: the press that closes it (a
// click outside it) must not open it again at the release.
bool toggle_tool_popup(const char* id, const kit::Response& button) {
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const ImGuiID open_at_press = ImGui::GetID(id) + 1;
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && button.hovered) {
    storage.SetBool(open_at_press, ImGui::IsPopupOpen(id));
  }
  if (!button.clicked) {
    return false;
  }
  const bool was_open = storage.GetBool(open_at_press, false);
  storage.SetBool(open_at_press, false);
  if (!was_open) {
    ImGui::OpenPopup(id);
  }
  return !was_open;
}

void draw_broadcast_bar(const TerminalTab& tab, ImVec2 min, float right, TerminalsAsked& asked) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(min, ImVec2(right, min.y + BROADCAST_BAR_HEIGHT),
                        kit::to_imgui(kit::AMBER));
  const float middle = min.y + BROADCAST_BAR_HEIGHT / 2;
  const float button_width = kit::measure_text(STOP_BROADCASTING, kit::BUTTON_FONT).x + 26;
  const float button_left = right - BROADCAST_BAR_INSET_X - button_width;
  ImGui::SetCursorScreenPos(ImVec2(button_left, middle - kit::BUTTON_HEIGHT / 2));
  if (kit::add_filled_button(kit::NO_ICON, STOP_BROADCASTING, STOP_BROADCASTING_BUTTON).clicked) {
    asked.stop_broadcast = tab.id;
  }
  const std::string text = broadcast_bar_text(tab);
  // The room is the text's own measured width whenever it fits: the width taken back from its
  // left edge may come out a rounding short of it, and the text would be cut.
  const float room =
      button_left - 8 - (min.x + BROADCAST_BAR_INSET_X + BAR_BROADCAST_ICON_SIDE + 6);
  const float text_width =
      std::min(kit::measure_text(text, BAR_BROADCAST_TEXT_FONT).x, std::max(room, 0.0f));
  const float text_left = button_left - 8 - text_width;
  kit::paint_text_job(painter, text_left, middle, text_width, text, BAR_BROADCAST_TEXT_FONT,
                      kit::BG);
  const float icon_left = text_left - 6 - BAR_BROADCAST_ICON_SIDE;
  kit::paint_icon(painter, ImVec2(icon_left, middle - BAR_BROADCAST_ICON_SIDE / 2),
                  ImVec2(icon_left + BAR_BROADCAST_ICON_SIDE, middle + BAR_BROADCAST_ICON_SIDE / 2),
                  kit::IconKind::Broadcast, kit::BG);
}

struct DividerGrip {
  bool hot = false;
};

// The dividers' grips are laid down before the panes, so that within 3 points of a divider the
// pointer drags the divider and not the pane under it.
std::vector<DividerGrip> grip_dividers(const TerminalTab& tab, const PaneLayout& layout,
                                       const PaneArea& content, TerminalsAsked& asked) {
  std::vector<DividerGrip> states;
  const ImVec2 kept = ImGui::GetCursorScreenPos();
  ImGui::PushID("terminal-divider");
  ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(tab.id)));
  for (const Divider& divider : layout.dividers) {
    const ImVec2 min(std::max(divider.line.min_x - DIVIDER_GRIP_MARGIN, content.min_x),
                     std::max(divider.line.min_y - DIVIDER_GRIP_MARGIN, content.min_y));
    const ImVec2 max(std::min(divider.line.max_x + DIVIDER_GRIP_MARGIN, content.max_x),
                     std::min(divider.line.max_y + DIVIDER_GRIP_MARGIN, content.max_y));
    std::string path;
    for (const std::uint8_t step : divider.path) {
      path += static_cast<char>('0' + step);
    }
    ImGui::PushID(path.c_str());
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton("grip",
                           ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
    const bool hovered = ImGui::IsItemHovered();
    const bool dragged = ImGui::IsItemActive();
    ImGui::PopID();
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      asked.equalize = tab.id;
    } else if (dragged && ImGui::IsMousePosValid()) {
      const ImVec2 pointer = ImGui::GetIO().MousePos;
      const float ratio = divider.direction == SplitDirection::Right
                              ? (pointer.x - divider.split.min_x) /
                                    std::max(divider.split.max_x - divider.split.min_x, 1.0f)
                              : (pointer.y - divider.split.min_y) /
                                    std::max(divider.split.max_y - divider.split.min_y, 1.0f);
      asked.ratio = std::pair(tab.id, DividerRatio{divider.path, std::clamp(ratio, 0.1f, 0.9f)});
    }
    states.push_back({hovered || dragged});
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::SetCursorScreenPos(kept);
  return states;
}

void paint_dividers(const PaneLayout& layout, const std::vector<DividerGrip>& states) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < layout.dividers.size(); ++i) {
    const PaneArea& line = layout.dividers[i].line;
    if (states[i].hot) {
      // Set after the panes, whose bodies show their own pointer.
      ImGui::SetMouseCursor(layout.dividers[i].direction == SplitDirection::Right
                                ? ImGuiMouseCursor_ResizeEW
                                : ImGuiMouseCursor_ResizeNS);
      const bool across_x = layout.dividers[i].direction == SplitDirection::Right;
      painter.AddRectFilled(
          ImVec2(line.min_x - (across_x ? 1 : 0), line.min_y - (across_x ? 0 : 1)),
          ImVec2(line.max_x + (across_x ? 1 : 0), line.max_y + (across_x ? 0 : 1)),
          kit::to_imgui(kit::ACCENT));
    } else {
      painter.AddRectFilled(ImVec2(line.min_x, line.min_y), ImVec2(line.max_x, line.max_y),
                            kit::to_imgui(kit::BORDER));
    }
  }
}

void draw_no_tab_page(TerminalsPage& page, const SessionState& session, TerminalsAsked& asked) {
  if (shell_machines(session, "").empty()) {
    show_terminals_empty_card(kit::IconKind::Terminal, NO_TERMINALS_TITLE, NO_TERMINALS_DETAIL,
                              asked.show_machines);
  } else {
    show_terminals_empty_chooser(kit::IconKind::Terminal, NO_TERMINALS_TITLE, NO_TERMINALS_DETAIL,
                                 page.chooser, session, asked.chosen_on_empty_page);
  }
}

void draw_close_terminals_question(TerminalsPage& page, TerminalsAsked& asked) {
  if (!page.close_confirm) {
    return;
  }
  const TerminalTab* tab = tab_on_page(page, *page.close_confirm);
  if (tab == nullptr) {
    return;
  }
  std::vector<std::string> machines;
  for (const TerminalPane& pane : tab->panes) {
    machines.push_back(pane.machine_name);
  }
  const std::string text = close_terminals_text(machines);
  CloseTerminalsAnswer answer;
  const bool stays = kit::show_modal_dialog(
      CLOSE_TERMINALS_DIALOG_ID, close_terminals_title(tab->panes.size()),
      CLOSE_TERMINALS_DIALOG_WIDTH, [&] { answer = show_close_terminals_dialog(text); });
  if (answer.close) {
    asked.close_terminals = CloseTerminalsAsked{tab->id, true};
  } else if (answer.keep || !stays) {
    asked.close_terminals = CloseTerminalsAsked{tab->id, false};
  }
}

} // namespace

float terminal_tab_width(float available, std::size_t tabs) {
  const float share = available / static_cast<float>(std::max<std::size_t>(tabs, 1));
  return std::floor(std::min(std::max(share, TAB_LEAST_WIDTH), TAB_MOST_WIDTH));
}

std::string broadcast_bar_text(const TerminalTab& tab) {
  std::size_t running = 0;
  std::set<std::string> machines;
  for (const TerminalPane& pane : tab.panes) {
    if (std::holds_alternative<shell_status::Running>(read_shell_status(pane))) {
      ++running;
      machines.insert(pane.machine_name);
    }
  }
  std::string names;
  for (const std::string& machine : machines) {
    names += names.empty() ? machine : ", " + machine;
  }
  return fmt::format("Everything you type goes to {}: {}",
                     running == 1 ? std::string("1 shell") : fmt::format("{} shells", running),
                     names);
}

std::vector<std::string> running_shell_machines(const TerminalsPage& page) {
  std::vector<std::string> machines;
  for (const TerminalTab& tab : page.tabs) {
    for (const TerminalPane& pane : tab.panes) {
      if (std::holds_alternative<shell_status::Running>(read_shell_status(pane))) {
        machines.push_back(pane.machine_name);
      }
    }
  }
  return machines;
}

void show_terminals_empty_card(kit::IconKind icon, std::string_view title, std::string_view detail,
                               bool& show_machines) {
  kit::show_empty_state(icon, title, detail, [&] {
    if (kit::add_filled_button(kit::NO_ICON, kit::SHOW_MACHINES, SHOW_MACHINES_BUTTON).clicked) {
      show_machines = true;
    }
  });
}

void show_terminals_empty_chooser(kit::IconKind icon, std::string_view title,
                                  std::string_view detail, MachineChooser& chooser,
                                  const SessionState& session,
                                  std::optional<ChosenMachine>& chosen) {
  kit::show_empty_state(icon, title, detail, [&] { show_chooser_card(chooser, session, chosen); });
}

void open_terminal_chooser(TerminalsPage& page, std::size_t row) {
  page.chooser = MachineChooser{"", row, true};
  ImGui::OpenPopup(OPEN_TERMINAL_POPUP_ID);
}

void note_page_shown(TerminalsPage& page, std::uint64_t frame) {
  if (!page.last_shown_frame || frame > *page.last_shown_frame + 1) {
    page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
    page.chooser.focus = page.tabs.empty();
  }
  page.last_shown_frame = frame;
}

TerminalsAsked draw_terminals(const TerminalsView& view) {
  TerminalsPage& page = view.page;
  TerminalsAsked asked;
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImVec2 area_size = ImGui::GetContentRegionAvail();
  const ImVec2 area_max(area_min.x + area_size.x, area_min.y + area_size.y);
  const PanePainting painting = terminals_page_painting(page, asked.metrics);
  if (page.tabs.empty()) {
    draw_no_tab_page(page, view.session, asked);
    ImGui::SetCursorScreenPos(area_min);
    ImGui::Dummy(area_size);
    return asked;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float top = area_min.y;
  const float header_bottom = top + TERMINALS_HEADER_HEIGHT;
  painter.AddRectFilled(area_min, ImVec2(area_max.x, header_bottom), kit::to_imgui(kit::BG_FAINT));
  painter.AddLine(ImVec2(area_min.x, header_bottom - 0.5f),
                  ImVec2(area_max.x, header_bottom - 0.5f), kit::to_imgui(kit::BORDER), 1);
  const TerminalTab* tab = page.active < page.tabs.size() ? &page.tabs[page.active] : nullptr;

  // The tools, from the right.
  ImGui::PushID("tools");
  const float button_top = top + (TERMINALS_HEADER_HEIGHT - kit::ICON_BUTTON_SIDE) / 2;
  float x = area_max.x - TOOLS_INSET_X - kit::ICON_BUTTON_SIDE;
  const kit::Response shortcuts =
      tool_button_at(ImVec2(x, button_top), kit::IconKind::Keyboard, SHORTCUTS_TOOLTIP);
  toggle_tool_popup(SHORTCUTS_POPUP_ID, shortcuts);
  ImGui::SetNextWindowPos(ImVec2(shortcuts.max.x, shortcuts.max.y + OPEN_TERMINAL_POPUP_GAP),
                          ImGuiCond_Always, ImVec2(1, 0));
  if (ImGui::BeginPopup(SHORTCUTS_POPUP_ID)) {
    show_terminal_shortcuts_list();
    ImGui::EndPopup();
  }
  x -= TOOLS_GAP + kit::ICON_BUTTON_SIDE;
  asked.find = tool_button_at(ImVec2(x, button_top), kit::IconKind::Search, FIND_TOOLTIP).clicked;
  x -= TOOLS_GAP + TOOLS_SPACE + TOOLS_GAP + kit::ICON_BUTTON_SIDE;
  if (tool_button_at(ImVec2(x, button_top), kit::IconKind::SplitDown, SPLIT_DOWN_TOOLTIP).clicked) {
    asked.split = SplitDirection::Down;
  }
  x -= TOOLS_GAP + kit::ICON_BUTTON_SIDE;
  if (tool_button_at(ImVec2(x, button_top), kit::IconKind::SplitRight, SPLIT_RIGHT_TOOLTIP)
          .clicked) {
    asked.split = SplitDirection::Right;
  }
  if (tab != nullptr) {
    x -= TOOLS_GAP + TOOLS_SPACE + TOOLS_GAP + kit::ICON_BUTTON_SIDE;
    if (show_broadcast_toggle(ImVec2(x, button_top), *tab).clicked) {
      asked.toggle_broadcast = tab->id;
    }
  }
  ImGui::PopID();
  const float tools_left = x;

  // The tabs, as wide as they may be.
  const float available = tools_left - 12 - area_min.x - 36;
  const std::size_t count = page.tabs.size();
  const float tab_width = terminal_tab_width(available, count);
  if (available != page.strip_width || count != page.strip_tab_count) {
    page.strip_width = available;
    page.strip_tab_count = count;
    page.reveal_active_tab = true;
  }
  const float strip_width =
      std::max(std::min(static_cast<float>(count) * tab_width, available), 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(area_min.x + STRIP_LEFT, top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("tabs", ImVec2(strip_width, TERMINALS_HEADER_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  asked.strip = show_tab_strip(page, tab_width);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);

  // The new-tab button and its chooser; the popup's id is the page's own, so that a shortcut
  // opens it as the button does.
  ImGui::PushID("plus");
  const kit::Response plus = tool_button_at(
      ImVec2(area_min.x + STRIP_LEFT + strip_width + 20 - kit::ICON_BUTTON_SIDE / 2, button_top),
      kit::IconKind::Plus, OPEN_TERMINAL_TOOLTIP);
  ImGui::PopID();
  if (plus.clicked) {
    open_terminal_chooser(page, 0);
  }
  ImGui::SetNextWindowPos(ImVec2(plus.min.x, plus.max.y + OPEN_TERMINAL_POPUP_GAP));
  if (ImGui::BeginPopup(OPEN_TERMINAL_POPUP_ID)) {
    show_chooser_popup(page.chooser, view.session, asked.chosen);
    if (asked.chosen) {
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }

  float content_top = header_bottom;
  if (tab != nullptr && tab->broadcast) {
    draw_broadcast_bar(*tab, ImVec2(area_min.x, header_bottom), area_max.x, asked);
    content_top += BROADCAST_BAR_HEIGHT;
  }
  const PaneArea content{area_min.x, content_top, area_max.x, std::max(area_max.y, content_top)};

  if (tab != nullptr) {
    const PaneLayout layout = layout_pane_tree(tab->tree, content);
    asked.layout = layout.panes;
    const ImGuiID current_widget = pane_widget_id(tab->current);
    const bool focused =
        ImGui::GetActiveID() == current_widget || ImGui::GetFocusID() == current_widget;
    asked.keyboard = focused && kit::kit_context().window_focused();
    std::vector<DividerGrip> dividers;
    if (!tab->zoomed) {
      dividers = grip_dividers(*tab, layout, content, asked);
    }
    TerminalTab& shown = page.tabs[page.active];
    for (TerminalPane& pane : shown.panes) {
      std::optional<PaneArea> rect;
      if (shown.zoomed) {
        if (pane.id == shown.current) {
          rect = content;
        }
      } else {
        for (const PaneRect& placed : layout.panes) {
          if (placed.pane == pane.id) {
            rect = placed.area;
          }
        }
      }
      if (!rect) {
        continue;
      }
      const bool active = pane.id == shown.current;
      const PaneView pane_view{*rect,
                               asked.metrics,
                               shown.panes.size() >= 2,
                               active,
                               asked.keyboard && (active || shown.broadcast),
                               shown.broadcast,
                               shown.zoomed};
      std::vector<PaneAction> actions;
      const PaneRequests requests =
          show_terminal_pane(pane, pane_view, painting, std::chrono::steady_clock::now(), actions);
      asked.paste = asked.paste || requests.paste;
      for (const PaneAction action : actions) {
        asked.pane_actions.emplace_back(pane.id, action);
      }
    }
    if (!shown.zoomed) {
      paint_dividers(layout, dividers);
    }
  }

  draw_close_terminals_question(page, asked);
  ImGui::SetCursorScreenPos(area_min);
  ImGui::Dummy(area_size);
  return asked;
}

void apply_terminals_asked(TerminalsPage& page, const TerminalsAsked& asked, PageContext& context) {
  AppState& state = context.state;
  if (asked.split) {
    split_current_pane(page, state, asked.metrics, *asked.split, std::nullopt);
  }
  if (asked.toggle_broadcast) {
    if (TerminalTab* tab = tab_on_page(page, *asked.toggle_broadcast)) {
      tab->broadcast = !tab->broadcast;
      page.focus_frames = FOCUS_FRAMES_AFTER_FOCUS;
    }
  }
  if (asked.find) {
    if (TerminalPane* pane = current_pane(page)) {
      open_find_bar(pane->view);
    }
  }
  apply_tab_strip_asked(page, asked.strip);
  if (asked.chosen) {
    switch (asked.chosen->place) {
    case OpenPlace::NewTab:
      open_terminal_tab(page, asked.chosen->name, asked.chosen->id, std::nullopt);
      break;
    case OpenPlace::Right:
      split_current_pane(page, state, asked.metrics, SplitDirection::Right, asked.chosen);
      break;
    case OpenPlace::Below:
      split_current_pane(page, state, asked.metrics, SplitDirection::Down, asked.chosen);
      break;
    }
  }
  // The empty page opens a tab whatever place its chooser reports.
  if (asked.chosen_on_empty_page) {
    open_terminal_tab(page, asked.chosen_on_empty_page->name, asked.chosen_on_empty_page->id,
                      std::nullopt);
  }
  if (asked.show_machines) {
    state.commands.push_back(command::ShowPage{Page::Machines});
  }
  if (asked.stop_broadcast) {
    if (TerminalTab* tab = tab_on_page(page, *asked.stop_broadcast)) {
      tab->broadcast = false;
      page.focus_frames = FOCUS_FRAMES_AFTER_FOCUS;
    }
  }
  if (asked.equalize) {
    if (TerminalTab* tab = tab_on_page(page, *asked.equalize)) {
      equalize_pane_tree(tab->tree);
    }
  } else if (asked.ratio) {
    if (TerminalTab* tab = tab_on_page(page, asked.ratio->first)) {
      set_split_ratio(tab->tree, asked.ratio->second.path, asked.ratio->second.ratio);
    }
  }
  for (const auto& [pane, action] : asked.pane_actions) {
    handle_pane_action(page, state, asked.metrics, pane, action);
  }
  if (page.close_confirm && tab_on_page(page, *page.close_confirm) == nullptr) {
    page.close_confirm.reset();
  }
  if (asked.close_terminals && page.close_confirm == asked.close_terminals->tab) {
    if (asked.close_terminals->close) {
      close_tab(page, asked.close_terminals->tab);
    }
    page.close_confirm.reset();
    page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
  }
}

std::string close_terminals_title(std::size_t terminals) {
  return fmt::format("Close {} terminals?", terminals);
}

std::string close_terminals_text(std::span<const std::string> machines) {
  std::vector<std::string> names;
  for (const std::string& machine : machines) {
    if (std::find(names.begin(), names.end(), machine) == names.end()) {
      names.push_back(machine);
    }
  }
  std::string joined;
  for (const std::string& name : names) {
    joined += joined.empty() ? name : ", " + name;
  }
  return fmt::format("Their shells on {} and everything running in them will stop.", joined);
}

CloseTerminalsAnswer show_close_terminals_dialog(std::string_view text) {
  ImGui::Dummy(ImVec2(0, 6));
  kit::add_colored_label(text, kit::MUTED);
  ImGui::Dummy(ImVec2(0, 8));
  // Enter anywhere, a field's focus included: the question is whether to close.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  const kit::Response close =
      kit::add_filled_button(kit::NO_ICON, "Close them", kit::DANGER_BUTTON);
  ImGui::SameLine();
  const kit::Response keep =
      kit::add_filled_button(kit::NO_ICON, "Keep them", kit::SECONDARY_BUTTON);
  // Enter on a "Keep them" that holds the keyboard's focus presses it; closing the shells then
  // would do the opposite of the button the person sees chosen.
  return {.close = close.clicked || (enter && !keep.focused), .keep = keep.clicked};
}

void show_page(TerminalsPage& page, PageContext& context) {
  note_page_shown(page, context.frame);
  // The page's own keys go before anything drawn can see them.
  const std::vector<TerminalsAction> shortcuts = gather_terminal_shortcuts(page);
  TerminalsAsked asked = draw_terminals(TerminalsView{page, context.state.session});
  if (const TerminalPane* pane = current_pane(page)) {
    const ImGuiID widget = pane_widget_id(pane->id);
    if (const std::optional<PaneAction> restart = deliver_terminal_typing(page, widget)) {
      asked.pane_actions.emplace_back(pane->id, *restart);
    }
    hand_back_terminal_focus(page, widget);
  }
  if (asked.paste) {
    kit::kit_context().request_paste();
  }
  apply_terminals_asked(page, asked, context);
  const TerminalsActionsLeft left = carry_out_terminals_actions(
      page, context.state, asked.metrics, asked.layout, shortcuts, page.font_writer);
  if (left.open_terminal_popup) {
    open_terminal_chooser(page, page.chooser.selected);
  }
  for (const TerminalsAction& action : left.for_current_pane) {
    TerminalPane* pane = current_pane(page);
    if (pane == nullptr) {
      break;
    }
    if (std::holds_alternative<terminals_action::FindInOutput>(action)) {
      open_find_bar(pane->view);
    } else if (const auto* scroll = std::get_if<terminals_action::ScrollOutput>(&action)) {
      scroll_pane_pages(*pane->terminal.handle().shared, scroll->pages);
    }
  }
}

void read_page_files(TerminalsPage& page, PageContext& context) {
  page.font_size = read_terminal_font_size(context.state.folders.settings);
}

void take_command(TerminalsPage& page, command::OpenTerminal& command, PageContext& context) {
  open_terminal_tab(page, std::move(command.title), command.machine, std::move(command.run_as));
  context.shown.current = TerminalsPage::PAGE;
}

} // namespace quorvel::desktop

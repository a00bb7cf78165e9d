#include "quorvel/desktop/terminals/tab_strip.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/terminals/terminal_menus.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr float TAB_TOP_GAP = 6;
constexpr float TAB_ROUNDING = 8;
constexpr float TAB_CLOSE_SIDE = 20;

std::string tab_pane_label(const TerminalPane& pane) {
  return pane.account ? fmt::format("{} as {}", pane.machine_name, *pane.account)
                      : pane.machine_name;
}

bool tab_strip_mouse_in(ImVec2 min, ImVec2 max) {
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
         ImGui::IsMouseHoveringRect(min, max, false);
}

// The tab's rectangle scrolled into the strip's view.
void scroll_tab_into_view(float left, float right) {
  const float view_left = ImGui::GetWindowPos().x;
  const float view_right = view_left + ImGui::GetWindowWidth();
  if (left < view_left) {
    ImGui::SetScrollX(ImGui::GetScrollX() - (view_left - left));
  } else if (right > view_right) {
    ImGui::SetScrollX(ImGui::GetScrollX() + (right - view_right));
  }
}

void draw_rename_field(TabRename& rename, ImVec2 min, ImVec2 max, TabStripAsked& asked) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(min, max, kit::to_imgui(kit::BG));
  const ImVec2 kept = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(min.x + 6, min.y + 3));
  ImGui::PushID("name");
  ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(rename.tab)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 4));
  ImGui::SetNextItemWidth(std::max(max.x - min.x - 12, 1.0f));
  const bool asking = rename.focus_pending;
  if (asking) {
    rename.focus_pending = false;
    ImGui::SetKeyboardFocusHere();
  }
  ImGui::InputText("##field", &rename.text);
  if (!asking && !ImGui::IsItemActive()) {
    asked.rename_end = TabRenameEnd{
        rename.tab, ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false), rename.text};
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  ImGui::PopID();
  ImGui::SetCursorScreenPos(kept);
}

void paint_tab_status(ImDrawList& painter, const TerminalTab& tab, float left, float middle) {
  if (tab.broadcast) {
    kit::paint_icon(painter, ImVec2(left + 17 - 7.5f, middle - 7.5f),
                    ImVec2(left + 17 + 7.5f, middle + 7.5f), kit::IconKind::Broadcast, kit::AMBER);
    return;
  }
  const kit::Colour colour = tab_status_colour(tab);
  painter.AddCircleFilled(ImVec2(left + 16, middle), 5.5f,
                          kit::to_imgui(kit::shade(colour, kit::TINT)));
  painter.AddCircleFilled(ImVec2(left + 16, middle), 3.5f, kit::to_imgui(colour));
}

} // namespace

std::string tab_title(const TerminalTab& tab) {
  if (tab.title) {
    return *tab.title;
  }
  std::vector<std::string> labels;
  for (const TerminalPane& pane : tab.panes) {
    std::string label = tab_pane_label(pane);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
      labels.push_back(std::move(label));
    }
  }
  std::string title;
  for (const std::string& label : labels) {
    title += title.empty() ? label : ", " + label;
  }
  return tab.number >= 2 ? fmt::format("{} ({})", title, tab.number) : title;
}

kit::Colour shell_status_colour(const ShellStatus& status) {
  return std::visit(
      [](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, shell_status::Starting> ||
                      std::is_same_v<State, shell_status::Reconnecting>) {
          return kit::AMBER;
        } else if constexpr (std::is_same_v<State, shell_status::Running>) {
          return kit::GREEN;
        } else if constexpr (std::is_same_v<State, shell_status::Ended>) {
          return kit::MUTED;
        } else {
          static_assert(std::is_same_v<State, shell_status::Failed> ||
                        std::is_same_v<State, shell_status::Gone>);
          return kit::RED;
        }
      },
      status);
}

kit::Colour tab_status_colour(const TerminalTab& tab) {
  std::vector<kit::Colour> shown;
  for (const TerminalPane& pane : tab.panes) {
    shown.push_back(shell_status_colour(read_shell_status(pane)));
  }
  for (const kit::Colour colour : {kit::RED, kit::AMBER, kit::GREEN}) {
    if (std::find(shown.begin(), shown.end(), colour) != shown.end()) {
      return colour;
    }
  }
  return kit::MUTED;
}

std::size_t running_shells(const TerminalTab& tab) {
  return static_cast<std::size_t>(
      std::count_if(tab.panes.begin(), tab.panes.end(), [](const TerminalPane& pane) {
        return std::holds_alternative<shell_status::Running>(read_shell_status(pane));
      }));
}

TabStripAsked show_tab_strip(TerminalsPage& page, float tab_width) {
  TabStripAsked asked;
  const std::size_t count = page.tabs.size();
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(static_cast<float>(count) * tab_width, TAB_STRIP_HEIGHT));
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float top = strip.y + TAB_TOP_GAP;
  const float bottom = strip.y + TAB_STRIP_HEIGHT;
  const float middle = (top + bottom) / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const TerminalTab& tab = page.tabs[i];
    const float left = strip.x + static_cast<float>(i) * tab_width;
    const float right = left + tab_width;
    const bool current = i == page.active;
    if (current && page.reveal_active_tab) {
      page.reveal_active_tab = false;
      scroll_tab_into_view(left, right);
    }
    if (page.rename && page.rename->tab == tab.id) {
      draw_rename_field(*page.rename, ImVec2(left, top), ImVec2(right, bottom), asked);
      continue;
    }
    const bool hovered = tab_strip_mouse_in(ImVec2(left, top), ImVec2(right, bottom));
    if (current) {
      painter.AddRectFilled(ImVec2(left, top - 1), ImVec2(right, bottom + 1),
                            kit::to_imgui(kit::BG), TAB_ROUNDING, ImDrawFlags_RoundCornersTop);
      painter.AddRect(ImVec2(left, top - 1), ImVec2(right, bottom + 1), kit::to_imgui(kit::BORDER),
                      TAB_ROUNDING, ImDrawFlags_RoundCornersTop, 1);
      painter.AddRectFilled(ImVec2(left + 1, bottom - 2), ImVec2(right - 1, bottom + 1),
                            kit::to_imgui(kit::BG));
    } else if (hovered) {
      painter.AddRectFilled(ImVec2(left, top), ImVec2(right, bottom - 1), kit::to_imgui(kit::PANEL),
                            TAB_ROUNDING, ImDrawFlags_RoundCornersTop);
    } else if (i + 1 != page.active) {
      painter.AddLine(ImVec2(right - 0.5f, top + 10), ImVec2(right - 0.5f, bottom - 10),
                      kit::to_imgui(kit::BORDER), 1);
    }
    paint_tab_status(painter, tab, left, middle);
    const std::string title = tab_title(tab);
    kit::paint_text_job(painter, left + 28, middle,
                        current || hovered ? tab_width - 60 : tab_width - 40, title, TAB_TITLE_FONT,
                        current ? kit::TEXT : kit::MUTED);

    ImGui::PushID("terminal-tab");
    ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(tab.id)));
    // The close button comes first so that it, and not the tab under it, takes its clicks.
    if (current || hovered) {
      const ImVec2 centre(right - 17, middle);
      const std::string close_id = fmt::format("close-{}", tab.id);
      if (kit::add_small_icon_button(
              ImVec2(centre.x - TAB_CLOSE_SIDE / 2, centre.y - TAB_CLOSE_SIDE / 2),
              ImVec2(centre.x + TAB_CLOSE_SIDE / 2, centre.y + TAB_CLOSE_SIDE / 2), close_id,
              kit::IconKind::Close, CLOSE_TAB_TOOLTIP)
              .clicked) {
        asked.close = tab.id;
      }
    }
    const ImVec2 kept = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    ImGui::InvisibleButton("tab", ImVec2(tab_width, bottom - top));
    ImGui::SetCursorScreenPos(kept);
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
      asked.close = tab.id;
    }
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      asked.start_rename = TabRename{title, tab.id, true};
    } else if (ImGui::IsItemActivated()) {
      asked.select = i;
    }
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
        ImGui::IsMousePosValid()) {
      const float x = std::max(ImGui::GetIO().MousePos.x - strip.x, 0.0f);
      asked.move = TabMove{i, static_cast<std::size_t>(std::floor(x / tab_width))};
    }
    if (ImGui::BeginPopupContextItem("menu")) {
      std::optional<TabRename> renamed;
      std::optional<std::uint64_t> closed;
      show_tab_context_menu(title, tab.id, renamed, closed);
      if (renamed) {
        asked.start_rename = std::move(renamed);
      }
      if (closed) {
        asked.close = closed;
      }
      ImGui::EndPopup();
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  return asked;
}

void apply_tab_strip_asked(TerminalsPage& page, const TabStripAsked& asked) {
  if (asked.rename_end && page.rename && page.rename->tab == asked.rename_end->tab) {
    if (!asked.rename_end->escaped) {
      for (TerminalTab& tab : page.tabs) {
        if (tab.id == asked.rename_end->tab) {
          const std::string typed(base::trim_white_space(asked.rename_end->text));
          tab.title = typed.empty() ? std::nullopt : std::optional<std::string>(typed);
        }
      }
    }
    page.rename.reset();
    page.focus_frames = FOCUS_FRAMES_AFTER_FOCUS;
  }
  if (asked.start_rename) {
    page.rename = asked.start_rename;
  }
  if (asked.select) {
    select_tab(page, *asked.select);
  }
  if (asked.move && !page.tabs.empty()) {
    const std::size_t to = std::min(asked.move->to, page.tabs.size() - 1);
    if (to != asked.move->from) {
      move_tab(page, asked.move->from, to);
    }
  }
  if (asked.close) {
    const auto tab = std::find_if(page.tabs.begin(), page.tabs.end(),
                                  [&](const TerminalTab& t) { return t.id == *asked.close; });
    if (tab != page.tabs.end()) {
      if (running_shells(*tab) > 1) {
        page.close_confirm = tab->id;
      } else {
        close_tab(page, tab->id);
      }
    }
  }
}

} // namespace quorvel::desktop

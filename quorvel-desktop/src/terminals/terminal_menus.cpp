#include "quorvel/desktop/terminals/terminal_menus.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr kit::FontKey SHORTCUT_DESCRIPTION_FONT{kit::FontFamily::Proportional, 13.5f};
constexpr kit::FontKey SHORTCUT_KEY_FONT{kit::FontFamily::Proportional, 12};
constexpr float KEY_CAP_HEIGHT = 20;
constexpr float KEY_CAP_LEAST_WIDTH = 22;

std::vector<std::string_view> shortcut_key_words(std::string_view keys) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= keys.size()) {
    const std::size_t space = keys.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? keys.size() : space;
    if (end > start) {
      words.push_back(keys.substr(start, end - start));
    }
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return words;
}

} // namespace

void add_shortcut_row(std::string_view keys, std::string_view description) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(SHORTCUTS_LIST_WIDTH, SHORTCUT_ROW_HEIGHT));
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float middle = min.y + SHORTCUT_ROW_HEIGHT / 2;
  kit::paint_text_job(painter, min.x, middle, SHORTCUTS_LIST_WIDTH, description,
                      SHORTCUT_DESCRIPTION_FONT, kit::TEXT);
  const std::vector<std::string_view> words = shortcut_key_words(keys);
  float edge = min.x + SHORTCUTS_LIST_WIDTH;
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    if (*word == "/") {
      const kit::LaidOutText text =
          kit::layout_elided_text("or", SHORTCUT_KEY_FONT, kit::MUTED, SHORTCUTS_LIST_WIDTH);
      kit::paint_text(painter, ImVec2(edge - 2 - text.size.x, middle - text.size.y / 2), text);
      edge -= 20;
      continue;
    }
    const kit::LaidOutText text =
        kit::layout_elided_text(*word, SHORTCUT_KEY_FONT, kit::TEXT, SHORTCUTS_LIST_WIDTH);
    const float width = std::max(text.size.x + 12, KEY_CAP_LEAST_WIDTH);
    const ImVec2 cap_min(edge - width, middle - KEY_CAP_HEIGHT / 2);
    const ImVec2 cap_max(edge, middle + KEY_CAP_HEIGHT / 2);
    painter.AddRectFilled(cap_min, cap_max, kit::to_imgui(kit::SURFACE), 5);
    painter.AddRect(cap_min, cap_max, kit::to_imgui(kit::BORDER), 5, 0, 1);
    kit::paint_text(
        painter, ImVec2((cap_min.x + cap_max.x - text.size.x) / 2, middle - text.size.y / 2), text);
    edge -= width + 4;
  }
}

void show_terminal_shortcuts_list() {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  for (const ShortcutRow& row : TERMINAL_SHORTCUTS) {
    add_shortcut_row(row.keys, row.description);
  }
  ImGui::PopStyleVar();
}

void show_tab_context_menu(std::string_view shown_title, std::uint64_t tab,
                           std::optional<TabRename>& rename, std::optional<std::uint64_t>& close) {
  if (kit::add_menu_item(kit::IconKind::Pencil, RENAME_TAB, kit::TEXT).clicked) {
    rename = TabRename{std::string(shown_title), tab, true};
    ImGui::CloseCurrentPopup();
  }
  if (kit::add_menu_item(kit::IconKind::Close, CLOSE_THIS_TAB, kit::TEXT).clicked) {
    close = tab;
    ImGui::CloseCurrentPopup();
  }
}

} // namespace quorvel::desktop

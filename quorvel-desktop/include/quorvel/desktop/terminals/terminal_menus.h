#pragma once
// The small pieces of the Terminals page's header and tabs: the list of keyboard shortcuts the
// page shows on request, the context menu of a tab, and the small icon button the tabs close
// with. None keeps state: what the menu chooses is written into what the caller gives it.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

struct TabRename;

inline constexpr float SHORTCUTS_LIST_WIDTH = 340;
inline constexpr float SHORTCUT_ROW_HEIGHT = 26;

struct ShortcutRow {
  std::string_view keys;
  std::string_view description;
};

inline constexpr ShortcutRow TERMINAL_SHORTCUTS[] = {
    {"Ctrl Shift T", "Open a terminal"},
    {"Ctrl Shift W", "Close the pane"},
    {"Ctrl Tab", "Next tab"},
    {"Ctrl Shift Tab", "Previous tab"},
    {"Ctrl Shift D", "Split right"},
    {"Ctrl Shift E", "Split down"},
    {"Alt Arrows", "Go to the pane in that direction"},
    {"Ctrl Shift Enter", "Let the pane fill the tab"},
    {"Ctrl Shift F", "Find in output"},
    {"Ctrl C / Ctrl Shift C", "Copy selected text"},
    {"Ctrl V / Ctrl Shift V", "Paste"},
    {"Shift PgUp / PgDn", "Scroll"},
    {"Shift Home / End", "Scroll to the start or end"},
    {"Ctrl + / -", "Larger or smaller text"},
    {"Ctrl 0", "Normal text size"},
    {"Shift Drag", "Select text in vim, htop and the like"},
};

// One row, 340 × 26 points: the description at the left; the keys at the right edge as caps,
// each word its own cap, and a "/" between them written "or".
void add_shortcut_row(std::string_view keys, std::string_view description);
// Every row of TERMINAL_SHORTCUTS, 340 points wide.
void show_terminal_shortcuts_list();

inline constexpr std::string_view RENAME_TAB = "Rename";
inline constexpr std::string_view CLOSE_THIS_TAB = "Close this tab";

// The entries of a tab's context menu, drawn inside the open menu: "Rename" starts editing
// `shown_title` in place of tab `tab`, "Close this tab" asks to close it; either closes the menu.
void show_tab_context_menu(std::string_view shown_title, std::uint64_t tab,
                           std::optional<TabRename>& rename, std::optional<std::uint64_t>& close);

} // namespace quorvel::desktop

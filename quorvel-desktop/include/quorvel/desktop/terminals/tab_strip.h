#pragma once
// The row of tabs in the Terminals page's header: each tab's status dot (or the broadcast
// icon), its title and, on the current tab and the one under the pointer, its close button. A
// click selects, a drag moves, a double-click or the menu's "Rename" edits the title in place,
// the close button, a middle click or the menu's "Close this tab" closes, after a question when
// more than one of its shells runs. Drawing only returns what was asked; applying it changes
// the tabs.
//
//     frame:  show_tab_strip(page, width) -> TabStripAsked -> apply_tab_strip_asked(page, ...)

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/term/terminal_shared.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

struct TerminalsPage;

// A tab being renamed in place.
struct TabRename {
  std::string text;
  std::uint64_t tab = 0;
  // The field asks for the keyboard in the next frame.
  bool focus_pending = false;
  friend bool operator==(const TabRename&, const TabRename&) = default;
};

inline constexpr float TAB_STRIP_HEIGHT = 42;
inline constexpr std::string_view CLOSE_TAB_TOOLTIP = "Close this tab";
inline constexpr kit::FontKey TAB_TITLE_FONT{kit::FontFamily::Proportional, 13.5f};

// The typed title, else each pane's machine (and "as" its account) once, in pane order, joined
// by ", ", followed by " (2)" from the second tab of the same machine and account on.
std::string tab_title(const TerminalTab& tab);

// Amber while it starts or reconnects, green while it runs, grey once it ended, red when it
// failed or went.
kit::Colour shell_status_colour(const ShellStatus& status);
// The first of red, amber and green that a pane of the tab shows, else grey.
kit::Colour tab_status_colour(const TerminalTab& tab);
// The panes of the tab whose shell runs now.
std::size_t running_shells(const TerminalTab& tab);

struct TabMove {
  std::size_t from = 0;
  std::size_t to = 0;
  friend bool operator==(const TabMove&, const TabMove&) = default;
};

// The rename field let go of the keyboard.
struct TabRenameEnd {
  std::uint64_t tab = 0;
  // Escape keeps the title as it was.
  bool escaped = false;
  std::string text;
  friend bool operator==(const TabRenameEnd&, const TabRenameEnd&) = default;
};

struct TabStripAsked {
  std::optional<std::size_t> select;
  std::optional<TabMove> move;
  // A tab id.
  std::optional<std::uint64_t> close;
  std::optional<TabRename> start_rename;
  std::optional<TabRenameEnd> rename_end;
  friend bool operator==(const TabStripAsked&, const TabStripAsked&) = default;
};

// Draws the tabs, each `tab_width` wide, at the layout's cursor of the current (scrolling)
// window. The rename field edits the page's rename text, and the current tab is scrolled into
// view once when the page asks for it; nothing else of the page changes.
TabStripAsked show_tab_strip(TerminalsPage& page, float tab_width);

// In this order: a rename started or ended (the trimmed text is the title; an empty one brings
// back the automatic title), the tab selected, the tab moved and made current, the tab closed
// at once, or its closing left to the close-terminals question when two or more shells run.
void apply_tab_strip_asked(TerminalsPage& page, const TabStripAsked& asked);

} // namespace quorvel::desktop

#pragma once
// The entries of a pane's context menu: copying the selected text, pasting, finding, splitting,
// filling the tab and closing. The menu acts on nothing itself: it appends pane actions and says
// what else was asked, and the Terminals page carries it out.

#include "quorvel/desktop/pane/pane_action.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr float PANE_MENU_WIDTH = 230;

// What an entry asked for besides pane actions.
struct PaneMenuAsked {
  // Open the pane's find bar.
  bool find = false;
  // Paste the clipboard into the window; it arrives as input to the focused pane.
  bool paste = false;
  friend bool operator==(const PaneMenuAsked&, const PaneMenuAsked&) = default;
};

// The entries, inside an open menu. "Copy" puts `selected_text` on the clipboard and is
// disabled without it; the fill entry shows only in a tab of `several_panes`, and reads "Show
// all panes" while the pane is `zoomed`.
PaneMenuAsked add_pane_menu_entries(std::optional<std::string_view> selected_text,
                                    bool several_panes, bool zoomed,
                                    std::vector<PaneAction>& actions);

} // namespace quorvel::desktop

#pragma once
// A pane's find bar: opening it seeded with the selected line, searching the screen when a
// search is due, which match is current and bringing it into view, and the bar itself over the
// top right corner of the pane's body, with its search box, counter and buttons.

#include "quorvel/desktop/pane/find_state.h"
#include "quorvel/desktop/pane/pane_action.h"
#include "quorvel/desktop/pane/pane_area.h"
#include "quorvel/desktop/pane/pane_record.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/term/terminal_screen.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// While output keeps coming, the search runs again at most this often.
inline constexpr std::chrono::milliseconds FIND_OUTPUT_INTERVAL{250};

inline constexpr std::string_view FIND_HINT = "Find in output";
inline constexpr std::string_view FIND_CLOSE_TOOLTIP = "Close search (Esc)";
inline constexpr std::string_view FIND_NEWER_TOOLTIP = "Newer match (Shift+Enter)";
inline constexpr std::string_view FIND_OLDER_TOOLTIP = "Older match (Enter)";
inline constexpr std::string_view FIND_NO_MATCH = "None";

// Opens the pane's find bar, or asks the open one's box to take the keyboard. A selection that
// is not being dragged and holds one line gives the query, trimmed (in a new bar, or in place
// of the open one's); a new bar without one starts empty. The selection is dropped either way.
void open_find_bar(PaneViewState& view);

// The find search of a pane whose bar is open, under the screen's lock: at once for a first or
// changed query, and for new output once the last search is 250 ms old. After a changed query
// the current match is the newest one that ends on a shown row or above (the last match when
// none does), brought into view; after new output it stays the match it was, or becomes the
// last. Returns the time after which a frame must come to search output that is still waiting.
std::optional<std::chrono::milliseconds> search_when_due(FindState& find, TerminalScreen& screen,
                                                         std::uint64_t output_count,
                                                         std::chrono::steady_clock::time_point now);

// Moves the view so that a match in the top rows (three, or a third of a small screen) or
// below the screen comes near the middle, as far as the scrollback allows.
void bring_match_into_view(TerminalScreen& screen, const Selection& match);

// Makes the older (-1) or newer (+1) match current, going round at either end, brings it into
// view and asks the box for the keyboard again. Without matches it does nothing and says so.
bool step_find_match(FindState& find, TerminalScreen& screen, int step);

// Where the bar lies in a pane laid out by `view`.
PaneArea find_bar_rect(const PaneView& view);

// The open bar of `pane`, drawn over its body; nothing while the bar is closed. While its box
// has the keyboard, Escape, Enter, Shift+Enter and the up and down arrows are taken from the
// frame's input before the box sees them. A step to another match takes the screen's lock for
// the view; closing drops the find state and appends `Focus`, so that the keyboard goes back to
// the terminal.
void show_find_bar(TerminalPane& pane, const PaneView& view, std::vector<PaneAction>& actions);

} // namespace quorvel::desktop

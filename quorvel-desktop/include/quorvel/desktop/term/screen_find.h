#pragma once
// Reading a pane's screen, scrollback included: where a text occurs, the text of a selection,
// and which cells belong to a word. The caller holds the screen's lock; the view the person
// sees does not move.

#include "quorvel/desktop/term/terminal_screen.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// Every place `query` occurs, oldest first, letters folded one character for one; a match may
// cross a wrapped row's end. Matches do not overlap.
std::vector<Selection> find_in_screen(const TerminalScreen& screen, std::string_view query);

// The text of `selection` (ends in either order): wrapped rows run on, other rows end with a
// line feed and lose their trailing white space; no line feed after the last row.
std::string selected_screen_text(const TerminalScreen& screen, const Selection& selection);

// Whether the cell at (row of the view, column) belongs to a word: letters, digits and
// "-_./~:@+%=?&#", and the second column of a wide character.
bool is_word_cell(const TerminalScreen& screen, std::uint16_t view_row, std::uint16_t col);

} // namespace quorvel::desktop

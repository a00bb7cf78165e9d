#pragma once
// Scrolling a pane's view through its screen's scrollback a page at a time (Shift+PageUp and
// Shift+PageDown).

#include "quorvel/desktop/term/terminal_shared.h"

#include <cstdint>

namespace quorvel::desktop {

// Under the screen's lock, moves the view by `pages` pages of one row less than the screen (one
// line on a screen of one row): positive pages go back into the scrollback, negative ones
// towards the live screen, held to 0 ..= the lines stored. The alternate screen keeps no
// scrollback, so it does not move.
void scroll_pane_pages(TerminalShared& terminal, std::int32_t pages);

} // namespace quorvel::desktop

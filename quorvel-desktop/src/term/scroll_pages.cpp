#include "quorvel/desktop/term/scroll_pages.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel::desktop {

void scroll_pane_pages(TerminalShared& terminal, std::int32_t pages) {
  terminal.with_screen([pages](TerminalScreen& screen) {
    const std::uint64_t stored = screen.scrollback_lines();
    if (stored == 0 || pages == 0) {
      return;
    }
    const std::uint64_t page = screen.rows() > 1 ? screen.rows() - 1u : 1u;
    // At most 999 lines times 2^31 pages: no product or sum below overflows.
    const std::uint64_t amount = page * static_cast<std::uint64_t>(std::llabs(pages));
    const std::uint64_t offset = screen.scrollback_offset();
    const std::uint64_t moved = pages > 0 ? offset + amount : offset - std::min(offset, amount);
    screen.set_scrollback_offset(static_cast<std::size_t>(std::min(moved, stored)));
  });
}

} // namespace quorvel::desktop

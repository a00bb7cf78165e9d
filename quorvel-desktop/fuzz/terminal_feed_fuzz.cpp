// Feeds arbitrary bytes to a terminal screen, with resizes (re-wrapping the main screen),
// scrolling and reading in between. Nothing crashes, and the screen stays whole: the cursor
// on it, every live row as wide as the screen, wide characters with their second column, the
// scrollback within its limit and the view within the scrollback.

#include "quorvel/desktop/term/screen_find.h"
#include "quorvel/desktop/term/terminal_shared.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t FUZZ_SCROLLBACK = 200;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void check_screen(const quorvel::desktop::TerminalScreen& screen) {
  using namespace quorvel::desktop;
  require(screen.cursor_row() < screen.rows());
  require(screen.cursor_col() < screen.cols());
  require(screen.scrollback_lines() <= FUZZ_SCROLLBACK);
  require(screen.scrollback_offset() <= screen.scrollback_lines());
  for (std::int32_t r = 0; r < screen.rows(); ++r) {
    const TerminalRow& row = *screen.line(r);
    require(row.cells.size() == screen.cols());
    require(row.marks.size() <= row.cells.size() + 1);
    for (std::size_t col = 0; col < row.cells.size(); ++col) {
      const Cell& cell = row.cells[col];
      if (cell.continuation != 0) {
        require(col > 0 && row.cells[col - 1].wide != 0);
      }
      if (cell.wide != 0) {
        require(col + 1 < row.cells.size() && row.cells[col + 1].continuation != 0);
      }
    }
  }
  for (std::int32_t r = -static_cast<std::int32_t>(screen.scrollback_lines()); r < 0; ++r) {
    require(screen.line(r)->cells.size() <= TERMINAL_MAX_SIZE);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  TerminalScreen screen(6, 20, FUZZ_SCROLLBACK);
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at++];
    const std::uint8_t argument = at < size ? data[at] : 0;
    if (op < 200) {
      const std::size_t length = std::min<std::size_t>(op, size - at);
      const std::string_view bytes(reinterpret_cast<const char*>(data + at), length);
      at += length;
      screen.process(bytes);
      (void)answer_terminal_queries(bytes, screen);
    } else if (op < 230) {
      ++at;
      const auto cols = static_cast<std::uint16_t>(1 + argument % 120);
      const auto rows = static_cast<std::uint16_t>(1 + (op - 200));
      if (screen.modes().alternate_screen || screen.cols() == cols) {
        screen.set_size(rows, cols);
      } else {
        TerminalScreen fresh = rewrap_main_screen(screen, cols, FUZZ_SCROLLBACK);
        fresh.set_size(rows, cols);
        screen = std::move(fresh);
      }
    } else if (op < 250) {
      ++at;
      screen.set_scrollback_offset(argument);
    } else {
      (void)find_in_screen(screen, "ab");
      (void)selected_screen_text(screen, {{-5, 3}, {2, 10}});
      (void)screen.visible_rows_text(0, screen.cols());
    }
    check_screen(screen);
  }
  return 0;
}

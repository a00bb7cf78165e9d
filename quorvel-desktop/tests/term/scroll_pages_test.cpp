#include "quorvel/desktop/term/scroll_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// A terminal of `rows` rows whose main screen printed `lines` numbered lines.
std::unique_ptr<TerminalShared> terminal_with_lines(std::uint16_t rows, int lines) {
  auto terminal =
      std::make_unique<TerminalShared>(TerminalScreen(rows, 80, 5000), 0, TerminalSize{80, rows});
  std::string output;
  for (int line = 0; line < lines; ++line) {
    output += fmt::format("line {}\r\n", line);
  }
  terminal->feed_output(output);
  return terminal;
}

std::size_t offset_of(TerminalShared& terminal) {
  return terminal.with_screen([](TerminalScreen& screen) { return screen.scrollback_offset(); });
}

TEST(ScrollPanePages, APageIsOneRowLessThanTheScreenAndTheViewStaysWithinTheScrollback) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    int lines;
    std::size_t start;
    std::vector<std::int32_t> pages;
    std::size_t offset;
  };
  // 24 rows and 100 lines printed: 77 lines went into the scrollback (the cursor stands on an
  // empty 24th row).
  const std::vector<Case> cases = {
      {"one page back", 24, 100, 0, {1}, 23},
      {"one page back and one forward", 24, 100, 0, {1, -1}, 0},
      {"forward stops at the live screen", 24, 100, 10, {-1}, 0},
      {"back stops at the oldest line", 24, 100, 0, {4}, 77},
      {"the most pages back", 24, 100, 5, {std::numeric_limits<std::int32_t>::max()}, 77},
      {"the most pages forward", 24, 100, 50, {std::numeric_limits<std::int32_t>::min()}, 0},
      {"no pages", 24, 100, 30, {0}, 30},
      {"a one-row screen moves one line a page", 1, 10, 0, {3, -1}, 2},
      {"nothing stored moves nothing", 24, 5, 0, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = terminal_with_lines(c.rows, c.lines);
    TerminalShared& terminal = *kept;
    terminal.with_screen([&](TerminalScreen& screen) { screen.set_scrollback_offset(c.start); });
    for (const std::int32_t pages : c.pages) {
      scroll_pane_pages(terminal, pages);
    }
    EXPECT_EQ(offset_of(terminal), c.offset);
  }
}

TEST(ScrollPanePages, TheAlternateScreenHasNoScrollbackAndDoesNotMove) {
  const auto kept = terminal_with_lines(24, 100);
  TerminalShared& terminal = *kept;
  terminal.feed_output("\x1b[?1049h");
  scroll_pane_pages(terminal, 1);
  EXPECT_EQ(offset_of(terminal), 0u);
  // Back on the main screen its scrollback is still there to scroll through.
  terminal.feed_output("\x1b[?1049l");
  scroll_pane_pages(terminal, 1);
  EXPECT_EQ(offset_of(terminal), 23u);
}

} // namespace
} // namespace quorvel::desktop

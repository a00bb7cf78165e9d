#include "quorvel/desktop/term/terminal_shared.h"

#include "screen_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

std::vector<ShellInput> drain(ShellInputQueue& queue) {
  std::vector<ShellInput> inputs;
  while (auto input = queue.take()) {
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

TEST(TerminalQueries, OnlyStatusCursorAndDeviceQueriesAreAnsweredInOrder) {
  struct Case {
    std::string output;
    std::string answers;
  };
  const std::vector<Case> cases = {
      {"\x1b[6n", "\x1b[1;1R"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[c", "\x1b[?6c"},
      {"\x1b[0c", "\x1b[?6c"},
      {"\x1b[>c", ""},
      {"\x1b[?6n", ""},
      // The cursor is read after the whole chunk.
      {"\x1b[6nabc\x1b[3;1H", "\x1b[3;1R"},
      {"\x1b[5n\x1b[c\x1b[6n", "\x1b[0n\x1b[?6c\x1b[3;1R"},
      {"\x1b[6", ""},
      {"\x1b]0;\x1b[5n\x07", "\x1b[0n"},
  };
  for (const Case& c : cases) {
    TerminalShared shared;
    if (c.output.starts_with("\x1b[5n\x1b[c")) {
      shared.feed_output("\x1b[3;1H");
    }
    EXPECT_EQ(shared.feed_output(c.output), c.answers) << c.output.substr(1);
  }
}

TEST(TerminalShared, ANewPaneIsTwentyFourByEightyWithNoOutputAndEachChunkIsCounted) {
  TerminalShared shared;
  EXPECT_EQ(shared.applied_size(), (TerminalSize{80, 24}));
  EXPECT_EQ(shared.output_count(), 0U);
  EXPECT_EQ(shared.status(), ShellStatus{shell_status::Starting{}});
  shared.with_screen([](const TerminalScreen& screen) {
    EXPECT_EQ(screen.rows(), 24);
    EXPECT_EQ(screen.cols(), 80);
  });
  shared.feed_output("a");
  shared.feed_output("b");
  shared.feed_notice("\r\n[notice]");
  EXPECT_EQ(shared.output_count(), 2U);
  shared.set_status(shell_status::Ended{3});
  EXPECT_EQ(shared.status(), ShellStatus{shell_status::Ended{3}});
}

struct Pane {
  TerminalHandle handle{std::nullopt, std::make_shared<TerminalShared>(),
                        std::make_shared<ShellInputQueue>()};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> resize(std::uint16_t cols, std::uint16_t rows,
                                                  std::chrono::milliseconds at) {
    return resize_pane_terminal(handle, cols, rows, start + at);
  }
  TerminalScreen& screen_unlocked() {
    // The tests run on one thread.
    TerminalScreen* screen = nullptr;
    handle.shared->with_screen([&](TerminalScreen& s) { screen = &s; });
    return *screen;
  }
};

TEST(PaneResize, BeforeOutputEverySizeAppliesAtOnceAfterItMustSettleFor80Ms) {
  Pane pane;
  EXPECT_EQ(pane.resize(80, 24, 0ms), std::nullopt);
  EXPECT_TRUE(drain(*pane.handle.input).empty());
  EXPECT_EQ(pane.resize(100, 30, 0ms), std::nullopt);
  EXPECT_EQ(pane.resize(0, 2000, 1ms), std::nullopt);
  EXPECT_EQ(drain(*pane.handle.input),
            (std::vector<ShellInput>{shell_input::Resize{100, 30}, shell_input::Resize{1, 1000}}));
  EXPECT_EQ(pane.screen_unlocked().cols(), 1);

  pane.handle.shared->feed_output("$ ");
  // Dragging an edge: a new size every frame is never applied.
  EXPECT_EQ(pane.resize(90, 30, 10ms), 80ms);
  EXPECT_EQ(pane.resize(91, 30, 26ms), 80ms);
  EXPECT_EQ(pane.resize(92, 30, 42ms), 80ms);
  EXPECT_EQ(pane.resize(92, 30, 100ms), 22ms);
  EXPECT_TRUE(drain(*pane.handle.input).empty());
  EXPECT_EQ(pane.resize(92, 30, 122ms), std::nullopt);
  EXPECT_EQ(drain(*pane.handle.input), (std::vector<ShellInput>{shell_input::Resize{92, 30}}));
  EXPECT_EQ(pane.handle.shared->applied_size(), (TerminalSize{92, 30}));
  EXPECT_EQ(pane.screen_unlocked().cols(), 92);
  // Going back to the applied size forgets the pending one.
  EXPECT_EQ(pane.resize(50, 30, 130ms), 80ms);
  EXPECT_EQ(pane.resize(92, 30, 140ms), std::nullopt);
  EXPECT_FALSE(pane.handle.pending_size.has_value());
}

// A line of 100 characters, each in a colour of its own and some bold.
std::string coloured_line() {
  std::string line;
  for (int i = 0; i < 100; ++i) {
    line += "\x1b[0;38;5;" + std::to_string(i) + (i % 3 == 0 ? ";1m" : "m");
    line += static_cast<char>('a' + i % 26);
  }
  return line + "\x1b[m";
}

void expect_coloured_line_at(const TerminalScreen& screen, std::int32_t first_row,
                             std::uint16_t cols) {
  for (int i = 0; i < 100; ++i) {
    const TerminalRow& row = *screen.line(first_row + i / cols);
    const Cell& cell = row.cells[static_cast<std::size_t>(i % cols)];
    ASSERT_EQ(cell.code, static_cast<char32_t>('a' + i % 26)) << i;
    ASSERT_EQ(cell.style.foreground, TerminalColor::palette(static_cast<std::uint8_t>(i))) << i;
    ASSERT_EQ(cell.style.attributes, i % 3 == 0 ? ATTRIBUTE_BOLD : 0) << i;
  }
}

TEST(PaneResize, NarrowingRewrapsALongLineAndWideningJoinsItWithEveryStyleKept) {
  Pane pane;
  pane.handle.shared->feed_output(coloured_line() + "\r\n$ ");
  const auto settle = [&](std::uint16_t cols, std::chrono::milliseconds at) {
    pane.resize(cols, 24, at);
    return pane.resize(cols, 24, at + 80ms);
  };
  EXPECT_EQ(settle(40, 0ms), std::nullopt);
  const TerminalScreen& narrow = pane.screen_unlocked();
  EXPECT_EQ(testing::screen_rows(narrow).size(), 4U);
  EXPECT_TRUE(narrow.line(0)->wrapped);
  EXPECT_TRUE(narrow.line(1)->wrapped);
  EXPECT_FALSE(narrow.line(2)->wrapped);
  expect_coloured_line_at(narrow, 0, 40);
  EXPECT_EQ(testing::screen_rows(narrow)[3], "$");
  EXPECT_EQ(narrow.cursor_row(), 3);
  EXPECT_EQ(narrow.cursor_col(), 2);

  EXPECT_EQ(settle(100, 1000ms), std::nullopt);
  const TerminalScreen& wide = pane.screen_unlocked();
  EXPECT_EQ(testing::screen_rows(wide).size(), 2U);
  EXPECT_FALSE(wide.line(0)->wrapped);
  expect_coloured_line_at(wide, 0, 100);
  EXPECT_EQ(wide.cursor_row(), 1);
  EXPECT_EQ(wide.cursor_col(), 2);
}

TEST(PaneResize, NarrowingAndWideningGivesBackEveryLogicalLineOfTheScrollback) {
  Pane pane;
  std::string output;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines.push_back(
        std::string(static_cast<std::size_t>(i % 130), static_cast<char>('a' + i % 26)) +
        std::to_string(i));
    output += "\x1b[3" + std::to_string(i % 8) + "m" + lines.back() + "\x1b[m\r\n";
  }
  pane.handle.shared->feed_output(output + "end");
  const auto settle = [&](std::uint16_t cols, std::chrono::milliseconds at) {
    pane.resize(cols, 24, at);
    pane.resize(cols, 24, at + 80ms);
  };
  settle(33, 0ms);
  settle(80, 1000ms);
  const TerminalScreen& screen = pane.screen_unlocked();
  // Read the logical lines back, oldest first.
  std::vector<std::string> logical;
  std::string current;
  for (std::int32_t r = -static_cast<std::int32_t>(screen.scrollback_lines()); r < 24; ++r) {
    current += screen.row_text(r);
    if (!screen.line(r)->wrapped) {
      logical.push_back(current);
      current.clear();
    }
  }
  while (!logical.empty() && logical.back().empty()) {
    logical.pop_back();
  }
  ASSERT_EQ(logical.size(), lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(logical[i], lines[i]) << i;
  }
  EXPECT_EQ(logical.back(), "end");
  EXPECT_EQ(screen.cursor_col(), 3);
  // The colour of the last stored line survived.
  const TerminalRow& last_stored = *screen.line(-1);
  EXPECT_EQ(last_stored.cells[0].style.foreground.kind, TerminalColor::Kind::Palette);
}

TEST(PaneResize, OnTheAlternateScreenOnlyTheSizeChanges) {
  Pane pane;
  pane.handle.shared->feed_output(std::string(100, 'm') + "\x1b[?1049h\x1b[1;1Hfull screen");
  pane.resize(40, 10, 0ms);
  pane.resize(40, 10, 80ms);
  TerminalScreen& screen = pane.screen_unlocked();
  EXPECT_EQ(screen.cols(), 40);
  EXPECT_EQ(screen.rows(), 10);
  EXPECT_EQ(testing::screen_rows(screen), std::vector<std::string>{"full screen"});
  screen.process("\x1b[?1049l");
  // The main screen was cut, not re-wrapped.
  EXPECT_EQ(testing::screen_rows(screen)[0], std::string(40, 'm'));
}

TEST(PaneResize, TheRewrapCarriesTheInputModesCursorAndPenOver) {
  TerminalScreen old(5, 20, 100);
  old.process("\x1b[?1h\x1b[?2004h\x1b[?1000h\x1b[?25l\x1b[5 q\x1b[3;44mprompt> ");
  const TerminalScreen fresh = rewrap_main_screen(old, 10, 100);
  EXPECT_TRUE(fresh.modes().application_cursor);
  EXPECT_TRUE(fresh.modes().bracketed_paste);
  EXPECT_EQ(fresh.modes().mouse, MouseMode::PressRelease);
  EXPECT_TRUE(fresh.modes().cursor_hidden);
  EXPECT_EQ(fresh.modes().cursor_shape, 5);
  EXPECT_EQ(fresh.current_style_parameters(), "3;48;5;4");
  EXPECT_EQ(fresh.cursor_row(), 0);
  EXPECT_EQ(fresh.cursor_col(), 8);
}

TEST(PaneResize, TheOldTopRowStaysAtTheTopWhenRowsBelowWereBlank) {
  // Twelve short lines on a screen of six rows: the last six are on screen with the cursor in
  // the middle, and blank rows below it.
  TerminalScreen old(6, 20, 100);
  for (int i = 0; i < 10; ++i) {
    old.process("line" + std::to_string(i) + "\r\n");
  }
  old.process("\x1b[2;1H");
  // Screen: line5..line9, blank; cursor on row 1.
  ASSERT_EQ(old.row_text(0), "line5");
  const TerminalScreen fresh = rewrap_main_screen(old, 10, 100);
  EXPECT_EQ(fresh.row_text(0), "line5");
  // The rows scrolled up to put it there went to the scrollback, not away.
  EXPECT_EQ(fresh.row_text(-1), "line4");
  EXPECT_EQ(fresh.row_text(-5), "line0");
  EXPECT_EQ(fresh.cursor_row(), 1);
  EXPECT_EQ(fresh.cursor_col(), 0);
}

struct Started {
  std::shared_ptr<TerminalShared> shared;
  std::shared_ptr<ShellInputQueue> input;
  int times = 0;
};

TEST(NewShell, TheSeparatorStaysUnderTheOldOutputOrTheOldScreenScrollsAway) {
  for (const KeepScreenVisible keep : {KeepScreenVisible::Yes, KeepScreenVisible::No}) {
    Pane pane;
    const auto old_shared = pane.handle.shared;
    const auto old_input = pane.handle.input;
    pane.handle.shared->feed_output("\x1b[?2004h\x1b[?1000h\x1b[31mone\r\ntwo");
    Started started;
    start_shell_in_pane(pane.handle, keep, [&](auto shared, auto input) {
      started = {shared, input, started.times + 1};
    });
    ASSERT_EQ(started.times, 1);
    EXPECT_EQ(started.shared, pane.handle.shared);
    EXPECT_EQ(started.input, pane.handle.input);
    EXPECT_NE(pane.handle.shared, old_shared);
    // The old session's queue is closed and its late output lands nowhere visible.
    EXPECT_TRUE(old_input->is_closed());
    old_shared->feed_output("late");
    EXPECT_EQ(pane.handle.shared->output_count(), 1U);
    EXPECT_EQ(pane.handle.shared->applied_size(), (TerminalSize{80, 24}));

    const TerminalScreen& screen = pane.screen_unlocked();
    EXPECT_FALSE(screen.modes().bracketed_paste);
    EXPECT_EQ(screen.modes().mouse, MouseMode::None);
    EXPECT_EQ(screen.current_style_parameters(), "");
    if (keep == KeepScreenVisible::Yes) {
      EXPECT_EQ(testing::screen_rows(screen),
                (std::vector<std::string>{"one", "two", "--- new shell ---"}));
      EXPECT_EQ(screen.cell(2, 0)->style.attributes, ATTRIBUTE_DIM);
      EXPECT_EQ(screen.cursor_row(), 3);
    } else {
      EXPECT_TRUE(testing::screen_rows(screen).empty());
      EXPECT_EQ(screen.cursor_row(), 0);
      EXPECT_EQ(screen.cursor_col(), 0);
      std::vector<std::string> stored;
      for (std::int32_t r = -static_cast<std::int32_t>(screen.scrollback_lines()); r < 0; ++r) {
        stored.push_back(screen.row_text(r));
      }
      const std::vector<std::string> head(stored.begin(), stored.begin() + 3);
      EXPECT_EQ(head, (std::vector<std::string>{"one", "two", "--- new shell ---"}));
    }
  }
}

TEST(NewShell, AShellThatNeverPrintedLeavesTheScreenAsItWas) {
  Pane pane;
  start_shell_in_pane(pane.handle, KeepScreenVisible::No, [](auto, auto) {});
  const TerminalScreen& screen = pane.screen_unlocked();
  EXPECT_TRUE(testing::screen_rows(screen).empty());
  EXPECT_EQ(screen.scrollback_lines(), 0U);
  EXPECT_EQ(pane.handle.shared->output_count(), 0U);
}

} // namespace
} // namespace quorvel::desktop

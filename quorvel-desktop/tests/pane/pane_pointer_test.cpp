/*
 * Feeds pointer input to handle_pane_pointer one frame at a time and compares the bytes for the
 * program, the actions and the selection that come out. The fixture keeps one screen, view state
 * and action list across frames, so a press in one frame decides what a later move, release or
 * drag does. Escape sequences put through the screen choose the reporting mode, while shift, the
 * shell's status and the scrollback offset decide whether a press is reported under it.
 */
#include "quorvel/desktop/pane/pane_pointer.h"

#include "quorvel/desktop/term/screen_find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using Kind = PointerEvent::Kind;

// A 24 x 80 screen whose cells are 10 x 20 points from (0, 0), the body as high as the rows.
struct PanePointer : ::testing::Test {
  TerminalScreen screen{24, 80, 100};
  PaneViewState view;
  ShellStatus status = shell_status::Running{};
  // TerminalSize takes columns first, whereas the screen above takes rows first. The last value is
  // the body's height, 24 rows of 20 points.
  PaneTextArea area{ImVec2(0, 0), 10, 20, TerminalSize{80, 24}, 0, 480};
  std::vector<PaneAction> actions;

  // The middle of the cell at column `col` and row `row` of the view.
  static ImVec2 at(int col, int row) { return ImVec2(col * 10.0f + 5, row * 20.0f + 10); }

  // The last event's position stands in for the pointer when a test gave none. Input with neither
  // events nor a pointer keeps none, which the wheel test relies on.
  PanePointerOutcome frame(PanePointerInput input) {
    if (!input.pointer.has_value() && !input.events.empty()) {
      input.pointer = input.events.back().at;
    }
    return handle_pane_pointer(view, screen, status, area, input, actions);
  }
  static PanePointerInput over(std::vector<PointerEvent> events, bool shift = false) {
    PanePointerInput input;
    input.hovered = true;
    input.shift = shift;
    input.events = std::move(events);
    return input;
  }
  // Each frame's events, what all of them sent.
  std::string reported(const std::vector<std::vector<PointerEvent>>& frames) {
    std::string bytes;
    for (const auto& events : frames) {
      bytes += frame(over(events)).bytes;
    }
    return bytes;
  }
};

TEST_F(PanePointer, ReportsFollowTheProgramsModeAndEncoding) {
  const PointerEvent press{Kind::Press, PointerButton::Primary, at(2, 3)};
  const PointerEvent release{Kind::Release, PointerButton::Primary, at(2, 3)};
  const PointerEvent middle_press{Kind::Press, PointerButton::Middle, at(2, 3)};
  const PointerEvent middle_release{Kind::Release, PointerButton::Middle, at(4, 3)};
  const PointerEvent secondary{Kind::Press, PointerButton::Secondary, at(2, 3)};
  const auto move = [](int col, int row) {
    return PointerEvent{Kind::Move, PointerButton::Primary, at(col, row)};
  };
  struct Case {
    std::string modes;
    std::vector<std::vector<PointerEvent>> frames;
    std::string bytes;
  };
  // at(2, 3) is column 3 and row 4 once counted from 1. The default encoding therefore sends 32 +
  // 0, 32 + 3 and 32 + 4 as characters, while the other writes 0;3;4 in digits, with M for a press
  // and m for a release.
  const std::vector<Case> cases = {
      // Presses only, in the default encoding: button, column and row each plus 32, from 1.
      {"\x1b[?9h", {{press}, {release}}, std::string("\x1b[M") + char(32) + char(35) + char(36)},
      {"\x1b[?1000h\x1b[?1006h", {{press}, {release}}, "\x1b[<0;3;4M\x1b[<0;3;4m"},
      // Moves while a button is held, with 32 added to its code; none without one.
      {"\x1b[?1002h\x1b[?1006h",
       {{move(1, 1)}, {middle_press}, {move(3, 3)}, {move(3, 3)}, {middle_release}, {move(5, 5)}},
       "\x1b[<1;3;4M\x1b[<33;4;4M\x1b[<1;5;4m"},
      // Every move over the body, 35 without a button; a move within the cell says nothing.
      {"\x1b[?1003h\x1b[?1006h",
       {{move(1, 1)}, {move(1, 1)}, {move(2, 1)}},
       "\x1b[<35;2;2M\x1b[<35;3;2M"},
      // The secondary button is never reported, nor a release without its press.
      {"\x1b[?1000h\x1b[?1006h",
       {{secondary}, {release}, {middle_press}, {release}},
       "\x1b[<1;3;4M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    // The view remembers a held button and the last cell, and the screen its modes. Both start
    // anew so that no case inherits them from the one before.
    screen = TerminalScreen(24, 80, 100);
    view = {};
    screen.process(c.modes);
    EXPECT_EQ(reported(c.frames), c.bytes);
  }
}

TEST_F(PanePointer, ReportingStopsWithShiftAShellNotRunningOrAScrolledViewAndThenTheDragSelects) {
  screen.process("\x1b[?1000h\x1b[?1006hhello world");
  const PointerEvent press{Kind::Press, PointerButton::Primary, at(0, 0)};
  EXPECT_EQ(frame(over({press})).bytes, "\x1b[<0;1;1M");
  EXPECT_TRUE(view.mouse_held);

  // Shift lets the person select: the held report is forgotten.
  PanePointerInput drag = over({press}, true);
  drag.drag_started = true;
  drag.primary_down = true;
  drag.press_origin = at(0, 0);
  drag.pointer = at(4, 0);
  EXPECT_EQ(frame(drag).bytes, "");
  EXPECT_FALSE(view.mouse_held);
  // This frame has no primary button down, which ends the drag. Both ends of a selection count, so
  // cells 0 to 4 give the five letters of "hello".
  PanePointerInput let_go = over({}, true);
  let_go.pointer = at(4, 0);
  frame(let_go);
  ASSERT_TRUE(view.selection.has_value());
  EXPECT_EQ(view.selection_text, "hello");

  status = shell_status::Ended{0};
  EXPECT_EQ(frame(over({press})).bytes, "");
  status = shell_status::Running{};
  // From the first row, 23 line feeds reach the bottom of the 24 rows and the other 7 push lines
  // into the scrollback, so an offset of 2 is within reach.
  for (int i = 0; i < 30; ++i) {
    screen.process("\r\n");
  }
  screen.set_scrollback_offset(2);
  EXPECT_EQ(frame(over({press})).bytes, "");
  screen.set_scrollback_offset(0);
  EXPECT_EQ(frame(over({press})).bytes, "\x1b[<0;1;1M");
}

TEST_F(PanePointer, ClicksAndDragsAskForTheFocusAndASecondaryClickOpensTheMenuEvenUnderReporting) {
  screen.process("\x1b[?1000h\x1b[?1006h");
  PanePointerInput right = over({{Kind::Press, PointerButton::Secondary, at(1, 1)}});
  right.clicked = PointerButton::Secondary;
  right.click_count = 1;
  const PanePointerOutcome outcome = frame(right);
  EXPECT_TRUE(outcome.open_menu);
  EXPECT_EQ(outcome.bytes, "");
  EXPECT_FALSE(outcome.text_pointer);
  PanePointerInput drag = over({});
  drag.drag_started = true;
  frame(drag);
  // The list is not cleared between the two frames: one Focus comes from the click, the other from
  // the start of the drag.
  EXPECT_EQ(actions, (std::vector<PaneAction>{PaneAction::Focus, PaneAction::Focus}));
  EXPECT_FALSE(frame(over({})).open_menu);
}

TEST_F(PanePointer, DoubleClicksSelectWordsAndTripleClicksRowsAndAPlainClickDropsTheSelection) {
  screen.process("foo-bar a  x\r\nsecond row");
  struct Case {
    int col;
    int row;
    int clicks;
    std::optional<Selection> selection;
    std::string text;
  };
  // A case names its column first, a Selection its row first. In the first row "foo-bar" fills
  // columns 0 to 6, hyphen included, the lone "a" is column 8 and column 9 is blank. A triple
  // click takes the row to column 79, yet the blanks after the words are not in the text.
  const std::vector<Case> cases = {
      {0, 0, 2, Selection{{0, 0}, {0, 6}}, "foo-bar"},
      {5, 0, 2, Selection{{0, 0}, {0, 6}}, "foo-bar"},
      // A one-letter word and a blank select nothing.
      {8, 0, 2, std::nullopt, ""},
      {9, 0, 2, std::nullopt, ""},
      {3, 1, 3, Selection{{1, 0}, {1, 79}}, "second row"},
      {3, 1, 1, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.col << "," << c.row << " x" << c.clicks);
    // An earlier selection is put in place each time, so that the cases expecting none show it
    // being dropped and not merely never made.
    view.selection = Selection{{0, 0}, {0, 1}};
    PanePointerInput click = over({});
    click.pointer = at(c.col, c.row);
    click.clicked = PointerButton::Primary;
    click.click_count = c.clicks;
    frame(click);
    EXPECT_EQ(view.selection, c.selection);
    if (c.selection.has_value()) {
      EXPECT_EQ(view.selection_text, c.text);
    }
  }
}

TEST_F(PanePointer, ADragAboveTheBodyScrollsBackALineAFrameUntilTheOldestLine) {
  for (int i = 0; i < 27; ++i) {
    screen.process("line " + std::to_string(i) + "\r\n");
  }
  // 27 line feeds on 24 rows: 23 reach the bottom row and 4 scroll a line away.
  ASSERT_EQ(screen.scrollback_lines(), 4u);
  PanePointerInput start = over({});
  start.drag_started = true;
  start.primary_down = true;
  start.press_origin = at(3, 2);
  start.pointer = at(3, 2);
  frame(start);
  ASSERT_TRUE(view.dragging);
  std::vector<std::size_t> offsets;
  PanePointerInput above = over({});
  above.primary_down = true;
  above.pointer = ImVec2(30, -5);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(frame(above).scroll_again);
    offsets.push_back(screen.scrollback_offset());
  }
  // Each frame above the body moves the view one line until the fourth and oldest. Rows count from
  // the top of the live screen, so scrollback rows are negative and the oldest is -4; x 30 is
  // column 3.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{1, 2, 3, 4, 4, 4}));
  // The end follows the pointer on the oldest line; the start stays on its text.
  EXPECT_EQ(view.selection, (Selection{{2, 3}, {-4, 3}}));
  PanePointerInput below = over({});
  below.primary_down = true;
  // 500 lies below the body's 480 points, so the view goes one line back towards the live end,
  // from 4 to 3.
  below.pointer = ImVec2(30, 500);
  frame(below);
  EXPECT_EQ(screen.scrollback_offset(), 3u);
  PanePointerInput released = over({});
  released.pointer = ImVec2(50, 100);
  EXPECT_FALSE(frame(released).scroll_again);
  EXPECT_FALSE(view.dragging);
  EXPECT_EQ(view.selection_text, selected_screen_text(screen, *view.selection));
}

TEST_F(PanePointer, TheWheelKeepsWhatIsLeftOfAStepAndScrollsReportsOrTypesArrows) {
  for (int i = 0; i < 40; ++i) {
    screen.process("\r\n");
  }
  area.cell_height = 16;
  PanePointerInput wheel = over({});
  wheel.scroll = 100;
  // Cells 16 points high scroll a line every 40 / 3 points.
  frame(wheel);
  EXPECT_EQ(screen.scrollback_offset(), 7u);
  EXPECT_NEAR(view.wheel_rest, 100 - 7 * 40.0f / 3, 0.001);
  // The 6.67 points left over count against the new turn: -193.33 points are 14 whole lines, more
  // than the 7 there are, and the offset stops at 0.
  wheel.scroll = -200;
  frame(wheel);
  EXPECT_EQ(screen.scrollback_offset(), 0u);
  // Built without over(), so the pointer is not set as hovering; the rest kept from the last turn
  // is dropped.
  PanePointerInput away;
  away.scroll = 5;
  frame(away);
  EXPECT_EQ(view.wheel_rest, 0);

  screen.process("\x1b[?1000h\x1b[?1006h");
  // The wheel input has no pointer, so the reports name this remembered cell, 5;3 counted from 1.
  // A report takes 40 points: 100 gives two and leaves 20, then 20 - 60 gives one the other way.
  view.mouse_cell = {4, 2};
  wheel.scroll = 100;
  EXPECT_EQ(frame(wheel).bytes, "\x1b[<64;5;3M\x1b[<64;5;3M");
  EXPECT_NEAR(view.wheel_rest, 20, 0.001);
  wheel.scroll = -60;
  EXPECT_EQ(frame(wheel).bytes, "\x1b[<65;5;3M");

  // With reporting off and the alternate screen on, the wheel types arrow keys, in their
  // application form because of the last mode. The step is a line's again: 40 points are three
  // arrows, 14 are one.
  screen.process("\x1b[?1000l\x1b[?1049h\x1b[?1h");
  view.wheel_rest = 0;
  wheel.scroll = 40;
  EXPECT_EQ(frame(wheel).bytes, "\x1bOA\x1bOA\x1bOA");
  wheel.scroll = -14;
  EXPECT_EQ(frame(wheel).bytes, "\x1bOB");
  status = shell_status::Gone{"gone"};
  wheel.scroll = 40;
  EXPECT_EQ(frame(wheel).bytes, "");
}

} // namespace
} // namespace quorvel::desktop

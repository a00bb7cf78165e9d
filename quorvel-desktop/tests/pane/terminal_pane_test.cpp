/*
 * Draws a whole terminal pane frame by frame without a real window and checks what appears and
 * what reaches the shell. The test plays the shell by feeding output and setting the status on the
 * shared terminal; show_terminal_pane reads that state, draws it and leaves its results in the
 * pane's view, the action list, the requests and the input queue. A change therefore shows only
 * after another frame. Expected positions are worked out from the pane's rectangle and the cell
 * size, so a change of margins, banner or scrollbar moves many of these numbers.
 */
#include "quorvel/desktop/pane/terminal_pane.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/term/screen_find.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

// One pane in the headless harness over a terminal fed by the test, cells 8 x 16 points. A pane
// at (20, 20)-(500, 400) has its text at (30, 26): 57 columns and 23 rows.
struct Scene {
  testing::HeadlessUi ui{ImVec2(800, 600)};
  // The test and the pane hold the same two objects: output and status go in through shared, and
  // whatever the pane sends can be taken from input.
  std::shared_ptr<TerminalShared> shared = std::make_shared<TerminalShared>();
  std::shared_ptr<ShellInputQueue> input = std::make_shared<ShellInputQueue>();
  TerminalPane pane{.machine_name = "build",
                    .account = std::nullopt,
                    .terminal = PaneTerminal(TerminalHandle{std::nullopt, shared, input}),
                    .id = 7,
                    .endpoint = {},
                    .view = {}};
  // Text runs from x 30, and 57 columns of 8 points end at 486, which leaves 14 for the
  // scrollbar's side. From y 26 down to 396 there are 370 points, enough for 23 rows of 16.
  PaneView view{.rect = {20, 20, 500, 400},
                .metrics = {.cell_width = 8, .cell_height = 16, .font_size = 13}};
  // The pane's clock, which moves only when a test adds to it. It is separate from ui.time(),
  // which goes on with each frame drawn.
  std::chrono::steady_clock::time_point now{};
  std::vector<PaneAction> actions;
  PaneRequests requests;
  // Captures this, so a Scene must stay where it was built; a copy's page would still draw the
  // first one.
  std::function<void()> page = [this] {
    const kit::FontTable& fonts = ui.kit().fonts();
    const PanePainting painting{
        {fonts.find(kit::MONOSPACE_FONT).font, fonts.find({kit::FontFamily::MonoBold, 13}).font}};
    requests = show_terminal_pane(pane, view, painting, now, actions);
    body_id = pane_widget_id(pane.id);
  };

  // The body's widget id as the page works it out in its window.
  ImGuiID body_id = 0;

  // Set before the first frame, since another status would bring up a notice and hide the cursor.
  Scene() { shared->set_status(shell_status::Running{}); }

  kit::BuiltFrame frame() { return ui.frame(page); }
  kit::BuiltFrame click(ImVec2 at, int button = 0) { return ui.click(at, page, button); }
  void output(std::string_view bytes) { shared->feed_output(bytes); }
  // Each line ends with a line feed, so the cursor is left on an empty row below the last one, and
  // the count equals the line feeds sent.
  void lines(int count, const std::string& prefix = "line ") {
    for (int i = 0; i < count; ++i) {
      output(prefix + std::to_string(i) + "\r\n");
    }
  }
  std::size_t offset() {
    return shared->with_screen([](TerminalScreen& screen) { return screen.scrollback_offset(); });
  }
  void scroll_to(std::size_t offset) {
    shared->with_screen([&](TerminalScreen& screen) { screen.set_scrollback_offset(offset); });
  }
  // Empties the queue, so each call returns only what was sent since the last one. Calling it and
  // ignoring the result throws away what does not matter to the next check.
  std::vector<ShellInput> sent() {
    std::vector<ShellInput> out;
    while (std::optional<ShellInput> taken = input->take()) {
      out.push_back(std::move(*taken));
    }
    return out;
  }
  std::optional<testing::Bounds> bounds(kit::Colour colour) const { return ui.bounds_of(colour); }
};

TEST(TerminalPane, TheGridFitsThePaneAndAfterOutputASizeIsAppliedByTheFrameAsked80MsLater) {
  Scene scene;
  scene.frame();
  // Nothing has been output yet, so the first size is applied at once and the shell is told in the
  // same frame.
  EXPECT_EQ(scene.shared->applied_size(), (TerminalSize{57, 23}));
  EXPECT_EQ(scene.sent(), (std::vector<ShellInput>{shell_input::Resize{57, 23}}));

  scene.output("$ ");
  // 80 points wider is ten more columns, 67 instead of 57.
  scene.view.rect.max_x = 580;
  const double asked_at = scene.ui.time();
  const kit::BuiltFrame held = scene.frame();
  EXPECT_EQ(scene.shared->applied_size(), (TerminalSize{57, 23}));
  ASSERT_TRUE(held.requests.repaint_at.has_value());
  // The time was read before the frame, and the frame itself moves it on by a sixtieth of a
  // second, so the wait of 80 ms counts from there.
  EXPECT_NEAR(*held.requests.repaint_at - (asked_at + 1.0 / 60), 0.08, 1e-6);
  // The wait runs from when the size was first seen to differ, not from the latest frame: after 50
  // ms only 30 are left to ask for.
  scene.now += 50ms;
  const kit::BuiltFrame waiting = scene.frame();
  ASSERT_TRUE(waiting.requests.repaint_at.has_value());
  EXPECT_NEAR(*waiting.requests.repaint_at - scene.ui.time(), 0.03, 1e-6);
  scene.now += 30ms;
  const kit::BuiltFrame applied = scene.frame();
  EXPECT_EQ(scene.shared->applied_size(), (TerminalSize{67, 23}));
  EXPECT_FALSE(applied.requests.repaint_at.has_value());
  EXPECT_EQ(scene.sent(), (std::vector<ShellInput>{shell_input::Resize{67, 23}}));

  // A header takes 26 points; a pane smaller than a cell still has one.
  scene.view.show_header = true;
  // Two frames are needed for each change: the first sees the new size and starts the wait, the
  // second comes after it and applies the size. With the header 344 points are left, which is 21
  // whole rows.
  scene.now += 1s;
  scene.frame();
  scene.now += 1s;
  scene.frame();
  EXPECT_EQ(scene.shared->applied_size(), (TerminalSize{67, 21}));
  scene.view.rect = {20, 20, 25, 30};
  scene.frame();
  scene.now += 1s;
  scene.frame();
  EXPECT_EQ(scene.shared->applied_size(), (TerminalSize{1, 1}));
}

TEST(TerminalPane, TheBannerIsTallerBelow480PointsAndTheLastLinesMoveUpAboveIt) {
  struct Case {
    float width;
    ShellStatus status;
    // How far the text moves up.
    float shift;
  };
  // 23 rows of 16 points from y 26 end at 394; the pane's bottom is 400, 4 points kept free.
  const std::vector<Case> cases = {
      {479, shell_status::Ended{3}, 84},
      {480, shell_status::Ended{3}, 46},
      {479, shell_status::Running{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Scene scene;
    scene.view.rect.max_x = 20 + c.width;
    scene.frame();
    scene.lines(40);
    scene.output("last");
    scene.frame();
    const std::optional<testing::DrawnText> running = scene.ui.find_text("last");
    ASSERT_TRUE(running.has_value());
    scene.shared->set_status(c.status);
    scene.frame();
    const std::optional<testing::DrawnText> shown = scene.ui.find_text("last");
    ASSERT_TRUE(shown.has_value());
    // The rows must end 4 points above the banner. A banner of 86 starts at 314, so they end at
    // 310 and move 394 - 310 = 84; one of 48 starts at 352, which gives 394 - 348 = 46.
    EXPECT_FLOAT_EQ(running->min.y - shown->min.y, c.shift);
    // The scrollbar's track ends 4 points above the banner.
    const float banner = c.shift > 0 ? (c.width < 480 ? 86.0f : 48.0f) : 0.0f;
    // The thumb is what the line colour paints in the scrollbar's column; the banner's buttons
    // have outlines of that colour too.
    float thumb_bottom = 0;
    for (const ImDrawVert& vertex : scene.ui.vertices_in(kit::BORDER)) {
      if (vertex.pos.x >= scene.view.rect.max_x - 11) {
        thumb_bottom = std::max(thumb_bottom, vertex.pos.y);
      }
    }
    // The view is at its live end, where the thumb sits at the bottom of the track, so its lower
    // edge is also the track's.
    EXPECT_FLOAT_EQ(thumb_bottom, 400 - banner - 4);
  }
}

TEST(TerminalPane, ASelectionFollowsItsTextIntoTheScrollbackAndGoesWhenTheTextChanges) {
  Scene scene;
  scene.frame();
  scene.lines(10, "row ");
  // Rows 5 and 6 from the top of the live screen, from column 0 of the first to column 4 of the
  // second.
  const Selection selected{{5, 0}, {6, 4}};
  scene.pane.view.selection = selected;
  scene.pane.view.selection_text = scene.shared->with_screen(
      [&](TerminalScreen& screen) { return selected_screen_text(screen, selected); });
  EXPECT_EQ(scene.pane.view.selection_text, "row 5\nrow 6");
  // Searched just now, so that the output below waits for the next search.
  scene.pane.view.find = FindState{.query = "row",
                                   .matches = {{{5, 0}, {5, 2}}, {{6, 0}, {6, 2}}},
                                   .searched_query = "row",
                                   .searched_output = scene.shared->output_count(),
                                   .searched_at = scene.now};
  scene.frame();
  EXPECT_EQ(scene.pane.view.selection, selected);

  // The cursor stands on row 10 after ten lines. Twelve line feeds bring it to row 22, the last,
  // and the other three scroll, so every remembered row goes down by 3: 5 and 6 become 2 and 3.
  scene.lines(15, "more ");
  scene.frame();
  EXPECT_EQ(scene.pane.view.selection, (Selection{{2, 0}, {3, 4}}));
  EXPECT_EQ(scene.pane.view.find->matches,
            (std::vector<Selection>{{{2, 0}, {2, 2}}, {{3, 0}, {3, 2}}}));
  EXPECT_EQ(scene.pane.view.seen_scrollback, 3);
  EXPECT_TRUE(scene.bounds(SELECTION_HIGHLIGHT).has_value());
  // The current match in its colour, the other in its own; both at their rows.
  const std::optional<testing::Bounds> current = scene.bounds(CURRENT_MATCH_HIGHLIGHT);
  ASSERT_TRUE(current.has_value());
  EXPECT_FLOAT_EQ(current->min.y, 26 + 2 * 16);
  EXPECT_TRUE(scene.bounds(OTHER_MATCH_HIGHLIGHT).has_value());

  // The sequence counts from 1, so this writes over row 2, where the selected "row 5" now is. The
  // selection goes because its text is no longer the one remembered.
  scene.output("\x1b[3;1Hxx");
  scene.frame();
  EXPECT_FALSE(scene.pane.view.selection.has_value());
  EXPECT_FALSE(scene.bounds(SELECTION_HIGHLIGHT).has_value());
}

TEST(TerminalPane, TheScrollbarShowsScrollbackAndTheJumpButtonAScrolledViewInABodyOf80Points) {
  struct Case {
    std::string name;
    float bottom;
    std::string bytes;
    std::size_t offset;
    std::optional<kit::Colour> thumb;
    bool jump;
  };
  // On 23 rows, 22 line feeds reach the bottom and 8 lines scroll away, enough for an offset of 3.
  // Switching to the alternate screen afterwards hides the scrollbar although those lines had
  // scrolled.
  const std::string feeds(30, '\n');
  std::string alternate = feeds;
  alternate.append("\x1b[?1049h");
  const std::vector<Case> cases = {
      {"nothing scrolled away", 400, "a\r\nb", 0, std::nullopt, false},
      {"at the live end", 400, feeds, 0, kit::BORDER, false},
      {"scrolled up", 400, feeds, 3, SCROLLED_THUMB, true},
      {"alternate screen", 400, alternate, 0, std::nullopt, false},
      {"body of 80 points", 100, feeds, 3, SCROLLED_THUMB, true},
      {"body of 79 points", 99, feeds, 3, SCROLLED_THUMB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // The body starts at y 20, so a bottom of 100 leaves exactly the 80 points the jump button
    // needs, and 99 one too few.
    scene.view.rect.max_y = c.bottom;
    scene.frame();
    scene.output(c.bytes);
    scene.frame();
    scene.scroll_to(c.offset);
    scene.frame();
    // The jump button's outline has the thumb's colour at the live end.
    if (c.offset == 0) {
      EXPECT_EQ(scene.bounds(kit::BORDER).has_value(), c.thumb == kit::BORDER);
    }
    EXPECT_EQ(scene.bounds(SCROLLED_THUMB).has_value(), c.thumb == SCROLLED_THUMB);
    EXPECT_EQ(scene.ui.find_text("Jump to the end").has_value(), c.jump);
  }
}

TEST(TerminalPane, TheThumbIsTheRowsShareOfTheTrackAtLeast24PointsOrTheWholeOfAShortTrack) {
  Scene scene;
  scene.frame();
  scene.lines(123);
  scene.frame();
  // A track of 372 points, 23 rows and 101 lines scrolled away: 69 points at the bottom.
  std::optional<testing::Bounds> thumb = scene.bounds(kit::BORDER);
  ASSERT_TRUE(thumb.has_value());
  // 22 of the 123 line feeds only reach the last row, which leaves 101 scrolled away and 124 lines
  // in all. The thumb has the rows' share of the track, 372 * 23 / 124 = 69 points.
  EXPECT_NEAR(thumb->max.y - thumb->min.y, 372.0f * 23 / 124, 0.01);
  EXPECT_FLOAT_EQ(thumb->max.y, 396);
  EXPECT_FLOAT_EQ(thumb->max.x, 498);
  EXPECT_FLOAT_EQ(thumb->min.x, 493);

  // Pressing the track's top shows the oldest line; its middle about half of them.
  scene.ui.move_mouse(ImVec2(494, 25));
  scene.frame();
  scene.ui.press_mouse(true);
  scene.frame();
  // Jumping to a place on the track needs no drag: the press alone shows all 101 lines back.
  EXPECT_EQ(scene.offset(), 101u);
  // The track runs from 24 to 396, so 210 is its middle and stands for about half of 101 lines.
  scene.ui.move_mouse(ImVec2(494, 210));
  scene.frame();
  EXPECT_NEAR(static_cast<double>(scene.offset()), 50, 1);
  scene.ui.press_mouse(false);
  scene.frame();
  // The mouse is still over the track after the release, so the thumb is in its hovered look:
  // another colour, and 8 points wide where it was 5.
  thumb = scene.bounds(kit::MUTED);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_FLOAT_EQ(thumb->min.x, 490);

  Scene low;
  // The track is now 22 points, from 24 to 46, less than the smallest thumb of 24. The thumb fills
  // it and does not run past its ends.
  low.view.rect.max_y = 50;
  low.frame();
  low.lines(20);
  low.frame();
  thumb = low.bounds(kit::BORDER);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_FLOAT_EQ(thumb->min.y, 24);
  EXPECT_FLOAT_EQ(thumb->max.y, 46);
}

TEST(TerminalPane, NewOutputWhileScrolledUpIsSaidOnTheJumpButtonWhoseClickGoesToTheEnd) {
  Scene scene;
  scene.frame();
  scene.lines(40);
  scene.frame();
  scene.scroll_to(5);
  scene.frame();
  const std::optional<testing::DrawnText> jump = scene.ui.find_text("Jump to the end");
  ASSERT_TRUE(jump.has_value());
  EXPECT_EQ(jump->colour, kit::TEXT);
  EXPECT_FALSE(scene.ui.find_text("New output below").has_value());

  // No line feed: the output adds no line to the scrollback, so the label must follow the count of
  // output and not the number of lines.
  scene.output("more");
  scene.frame();
  const std::optional<testing::DrawnText> fresh = scene.ui.find_text("New output below");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->colour, kit::ACCENT);
  EXPECT_TRUE(scene.bounds(kit::shade(kit::ACCENT, kit::HOVER_OUTLINE)).has_value());
  // Its right edge 20 points in from the pane's, its bottom 12 above the body's.
  EXPECT_NEAR(fresh->min.x, 500 - 20 - (fresh->max.x - fresh->min.x) - 40 + 29, 1);

  scene.click(ImVec2((fresh->min.x + fresh->max.x) / 2, 400 - 12 - 15));
  EXPECT_EQ(scene.offset(), 0u);
  scene.frame();
  EXPECT_FALSE(scene.ui.find_text("New output below").has_value());
  // Reaching the end marks all output so far as seen, so scrolling up again starts with the plain
  // label.
  EXPECT_EQ(scene.pane.view.seen_output_at_end, scene.shared->output_count());
}

TEST(TerminalPane, TheCursorShowsOnlyWhileTheShellRunsInTheColourOfWhereTypingGoes) {
  struct Case {
    std::string name;
    ShellStatus status;
    bool typing_here;
    bool broadcast;
    std::optional<kit::Colour> cursor;
  };
  const std::vector<Case> cases = {
      {"typing here", shell_status::Running{}, true, false, kit::ACCENT},
      {"typing broadcast", shell_status::Running{}, true, true, kit::AMBER},
      {"without the keyboard", shell_status::Running{}, false, false, UNFOCUSED_CURSOR},
      {"ended", shell_status::Ended{0}, true, false, std::nullopt},
      {"starting", shell_status::Starting{}, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.shared->set_status(c.status);
    scene.view.typing_here = c.typing_here;
    scene.view.broadcast = c.broadcast;
    scene.frame();
    scene.output("ab");
    scene.frame();
    // The cursor's cell: column 2 of the first row.
    const auto in_cursor_cell = [&](kit::Colour colour) {
      for (const ImDrawVert& vertex : scene.ui.vertices_in(colour)) {
        if (vertex.pos.x >= 46 && vertex.pos.x <= 54 && vertex.pos.y >= 26 && vertex.pos.y <= 42) {
          return true;
        }
      }
      return false;
    };
    // All three colours are tried in every case, so a cursor in a wrong colour fails too, and a
    // case without one expects none of them.
    for (const kit::Colour colour : {kit::ACCENT, kit::AMBER, UNFOCUSED_CURSOR}) {
      EXPECT_EQ(in_cursor_cell(colour), c.cursor == colour) << kit::to_string(colour);
    }
  }
}

TEST(TerminalPane, ABroadcastingPaneIsFramedInAmberWhileItsShellRuns) {
  Scene scene;
  scene.view.broadcast = true;
  scene.frame();
  std::optional<testing::Bounds> frame = scene.bounds(kit::AMBER);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FLOAT_EQ(frame->min.x, 20);
  EXPECT_FLOAT_EQ(frame->max.y, 400);
  // The pane is still set to broadcast; the amber goes because of the status alone, and the
  // ordinary outline takes its place.
  scene.shared->set_status(shell_status::Ended{1});
  scene.frame();
  EXPECT_FALSE(scene.bounds(kit::AMBER).has_value());
  frame = scene.bounds(kit::BORDER);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FLOAT_EQ(frame->min.x, 20);
}

TEST(TerminalPane, ClicksFocusThePaneAndADragSelectsTheTextUnderIt) {
  Scene scene;
  scene.frame();
  scene.output("hello world");
  scene.click(ImVec2(34, 30));
  EXPECT_EQ(scene.actions, (std::vector<PaneAction>{PaneAction::Focus}));
  // The page finds the body's widget holding the keyboard focus.
  ImGui::SetCurrentContext(scene.ui.context());
  EXPECT_EQ(ImGui::GetFocusID(), scene.body_id);
  scene.actions.clear();

  scene.ui.move_mouse(ImVec2(34, 30));
  scene.frame();
  scene.ui.press_mouse(true);
  scene.frame();
  scene.ui.move_mouse(ImVec2(70, 30));
  scene.frame();
  scene.ui.press_mouse(false);
  scene.frame();
  EXPECT_EQ(scene.actions, (std::vector<PaneAction>{PaneAction::Focus}));
  // x 70 is (70 - 30) / 8 = column 5, the blank after the word. It belongs to the selection, but
  // the text comes without the blank at its end.
  EXPECT_EQ(scene.pane.view.selection, (Selection{{0, 0}, {0, 5}}));
  EXPECT_EQ(scene.pane.view.selection_text, "hello");

  // Under mouse reporting the same press goes to the shell.
  scene.output("\x1b[?1000h\x1b[?1006h");
  // Drops the resize from the first frame, so that only the mouse reports remain to compare.
  scene.sent();
  scene.click(ImVec2(50, 50));
  // (50 - 30) / 8 is column 2 and (50 - 26) / 16 row 1, reported from 1 as 3;2. Press and release
  // arrive as two separate inputs.
  EXPECT_EQ(scene.sent(), (std::vector<ShellInput>{shell_input::Bytes{"\x1b[<0;3;2M"},
                                                   shell_input::Bytes{"\x1b[<0;3;2m"}}));
}

TEST(TerminalPane, AWheelNotchOverTheBodyScrollsThreeLinesAndOverTheScrollbarNone) {
  Scene scene;
  scene.frame();
  scene.lines(40);
  const auto turn = [&](ImVec2 at, float notches) {
    scene.ui.move_mouse(at);
    scene.frame();
    ImGui::SetCurrentContext(scene.ui.context());
    // Written straight into ImGui's input state for a single frame, then set back to 0 so that the
    // next frame does not turn again.
    ImGui::GetIO().MouseWheel = notches;
    scene.frame();
    ImGui::GetIO().MouseWheel = 0;
  };
  turn(ImVec2(200, 200), 1);
  EXPECT_EQ(scene.offset(), 3u);
  turn(ImVec2(494, 200), 1);
  EXPECT_EQ(scene.offset(), 3u);
  // Two notches would be six lines; only three are left to the live end, where the offset stops.
  turn(ImVec2(200, 200), -2);
  EXPECT_EQ(scene.offset(), 0u);
}

TEST(PaneMenu, ASecondaryClickOpensTheEntriesWhichAppendActionsAndAskForPasteAndFind) {
  Scene scene;
  scene.frame();
  scene.output("hello world");
  scene.click(ImVec2(60, 60), 1);
  scene.frame();
  for (const char* label : {"Copy", "Paste", "Find\u2026", "Split right", "Split down",
                            "Close and stop the shell", "Ctrl+Shift+W"}) {
    EXPECT_TRUE(scene.ui.find_text(label).has_value()) << label;
  }
  EXPECT_FALSE(scene.ui.find_text("Fill the tab").has_value());
  // Nothing is selected yet, so the entry is drawn at half strength.
  EXPECT_EQ(scene.ui.find_text("Copy")->colour, kit::shade(kit::MUTED, kit::HALF));

  scene.ui.tap_key(ImGuiKey_Escape, scene.page);
  // Opens the menu with a secondary click, presses one entry and returns the requests of the frame
  // that saw the button released. The actions start empty, so the first one found afterwards is
  // the Focus of the opening click.
  const auto choose = [&](const char* label) {
    scene.actions.clear();
    scene.click(ImVec2(60, 60), 1);
    scene.frame();
    const std::optional<testing::DrawnText> entry = scene.ui.find_text(label);
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing entry is
    // noted here and its click skipped below.
    EXPECT_TRUE(entry.has_value()) << label;
    PaneRequests asked;
    if (entry.has_value()) {
      scene.ui.move_mouse(ImVec2(entry->min.x + 2, (entry->min.y + entry->max.y) / 2));
      scene.frame();
      scene.ui.press_mouse(true);
      scene.frame();
      scene.ui.press_mouse(false);
      scene.frame();
      asked = scene.requests;
    }
    // The menu closed; a frame without a click asks for nothing.
    scene.frame();
    EXPECT_EQ(scene.requests, PaneRequests{});
    EXPECT_FALSE(scene.ui.find_text(label).has_value());
    return asked;
  };
  EXPECT_EQ(choose("Paste"), (PaneRequests{.paste = true}));
  // The click that opens the menu gives the first Focus and choosing Paste the second. Paste
  // itself comes back as a request, not as an action.
  EXPECT_EQ(scene.actions, (std::vector<PaneAction>{PaneAction::Focus, PaneAction::Focus}));
  EXPECT_EQ(choose("Find\u2026"), PaneRequests{});
  // The find bar opened in the pane.
  EXPECT_TRUE(scene.pane.view.find.has_value());
  EXPECT_EQ(choose("Split down"), PaneRequests{});
  EXPECT_EQ(scene.actions, (std::vector<PaneAction>{PaneAction::Focus, PaneAction::SplitDown}));

  // The same entry reads differently while a pane fills the tab, but its action is one toggle for
  // both directions.
  scene.view.show_header = true;
  scene.view.zoomed = true;
  choose("Show all panes");
  EXPECT_EQ(scene.actions, (std::vector<PaneAction>{PaneAction::Focus, PaneAction::ToggleFill}));

  // The range and its text match the "hello" on the screen, since a selection whose text no longer
  // matches would be dropped by the next frame before Copy could use it.
  scene.pane.view.selection = Selection{{0, 0}, {0, 4}};
  scene.pane.view.selection_text = "hello";
  choose("Copy");
  EXPECT_STREQ(ImGui::GetClipboardText(), "hello");
}

} // namespace
} // namespace quorvel::desktop

/*
 * Checks the terminal search and its bar on two levels. The FindSearch tests call the search
 * functions directly on a TerminalScreen, with the time and the output number passed in by hand,
 * so no test waits for a clock. The OpenFindBar test looks at the state that opening the bar
 * leaves behind. The FindBar tests draw the bar in a headless ImGui window through FindPane, which
 * searches first and draws second in each frame, then send keys, clicks and typed characters and
 * read the result from the drawn texts, the find state and the list of actions.
 */
#include "quorvel/desktop/pane/find_bar.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

// 24 rows that printed `lines` lines "line N" (with "match" after the numbers in `marked`):
// the last 23 stay on rows 0 to 22 and the older ones went to the scrollback, so line N lies
// on row N - (lines - 23).
TerminalScreen screen_with_lines(int lines, const std::vector<int>& marked) {
  // 5000 rows of scrollback hold the surplus of the 100 lines the tests print, so no line is lost
  // and the row arithmetic stays exact.
  TerminalScreen screen(24, 80, 5000);
  std::string output;
  for (int line = 0; line < lines; ++line) {
    const bool mark = std::find(marked.begin(), marked.end(), line) != marked.end();
    output += fmt::format("line {}{}\r\n", line, mark ? " match" : "");
  }
  // The last line also ends with a line break, which leaves the cursor on an empty row 23. That is
  // why 23 lines stay on the screen and not 24.
  screen.process(output);
  return screen;
}

TEST(FindSearch, ANewQuerySearchesAtOnceAndNewOutputAtMostEvery250Ms) {
  TerminalScreen screen(24, 80, 5000);
  screen.process("needle\r\n");
  FindState find;
  const Instant start{};
  struct Step {
    const char* name;
    milliseconds at;
    std::uint64_t output;
    std::string query;
    // Printed before the step.
    std::string printed;
    std::size_t matches;
    std::optional<milliseconds> wait;
  };
  // The steps share one FindState and one screen, so their order matters. The search at 0 ms makes
  // the output at 100 ms wait 250 - 100 = 150 ms. The query typed at 270 ms searches at once and
  // starts the interval again, so output at 300 ms waits 270 + 250 - 300 = 220 ms and the count
  // stays at the 3 already found.
  const std::vector<Step> steps = {
      {"the first search", milliseconds(0), 1, "needle", "", 1, std::nullopt},
      {"nothing new", milliseconds(100), 1, "needle", "", 1, std::nullopt},
      {"output waits for the rest of 250 ms", milliseconds(100), 2, "needle", "needle\r\n", 1,
       milliseconds(150)},
      {"still waiting", milliseconds(249), 2, "needle", "", 1, milliseconds(1)},
      {"250 ms after the last search", milliseconds(250), 2, "needle", "", 2, std::nullopt},
      {"a changed query does not wait", milliseconds(260), 3, "needle\r", "needle\r\n", 0,
       std::nullopt},
      {"typing on does not wait either", milliseconds(270), 3, "needl", "", 3, std::nullopt},
      {"output after that waits again", milliseconds(300), 4, "needl", "needle\r\n", 3,
       milliseconds(220)},
      {"an empty query finds nothing", milliseconds(310), 4, "", "", 0, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Printing alone does not tell the search that something is new: the steps that print also
    // raise the output number passed below.
    screen.process(step.printed);
    find.query = step.query;
    // A returned wait means the search was put off, so the matches checked next are still those of
    // the previous search. No value means nothing is left to wait for.
    EXPECT_EQ(search_when_due(find, screen, step.output, start + step.at), step.wait);
    EXPECT_EQ(find.matches.size(), step.matches);
  }
}

// The search picks the match from the view's position and may then move the view, so both the
// chosen index and the offset afterwards are checked.
TEST(FindSearch, ANewQueryChoosesTheNewestMatchShownOrAboveAndBringsItIntoView) {
  // 100 lines: lines 0 to 76 are scrollback rows -77 to -1, lines 77 to 99 rows 0 to 22.
  struct Case {
    const char* name;
    std::vector<int> marked;
    std::size_t offset;
    std::size_t current;
    std::size_t offset_after;
  };
  const std::vector<Case> cases = {
      {"the newest match on the live screen", {10, 50, 90}, 0, 2, 0},
      {"the newest one at or above the view's last row", {10, 50, 90}, 40, 1, 40},
      {"the last match when all lie below the view", {90}, 40, 0, 0},
      {"row 3 of the screen is left in place", {80}, 0, 0, 0},
      {"row 1 of the screen moves to row 12", {78}, 0, 0, 11},
      {"above the view it moves as far as the scrollback goes", {10}, 65, 0, 77},
      {"a match above the view moves to its middle", {20}, 30, 0, 69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen = screen_with_lines(100, c.marked);
    // The offset must be set before the search, which chooses relative to what the view shows at
    // that moment.
    screen.set_scrollback_offset(c.offset);
    FindState find;
    // The screen holds "match" in small letters, so finding it with this query also shows that
    // case is ignored.
    find.query = "MATCH";
    search_when_due(find, screen, 1, Instant{});
    ASSERT_EQ(find.matches.size(), c.marked.size());
    EXPECT_EQ(find.current, c.current);
    EXPECT_EQ(screen.scrollback_offset(), c.offset_after);
  }
}

TEST(FindSearch, AfterNewOutputTheCurrentMatchStaysOrBecomesTheLast) {
  struct Case {
    const char* name;
    std::size_t current;
    std::size_t after;
  };
  // Three matches on rows 0 to 2; the output then overwrites the one on row 0.
  const std::vector<Case> cases = {
      {"a match still there stays current", 1, 0},
      {"a match that is gone gives way to the last", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(24, 80, 5000);
    // Three equal words on rows 0 to 2, with the cursor left on row 3.
    screen.process("alpha\r\nalpha\r\nalpha\r\n");
    FindState find;
    find.query = "alpha";
    search_when_due(find, screen, 1, Instant{});
    ASSERT_EQ(find.matches.size(), 3u);
    EXPECT_EQ(find.current, 2u);
    // The search has chosen the newest match, index 2. The case puts another one in its place to
    // see what the next search makes of it.
    find.current = c.current;
    // Moves the cursor to the first row and column and prints five characters, exactly covering
    // "alpha" there.
    screen.process("\x1b[1;1Hbeta!");
    // The query is the same, so the new output has to wait: 250 - 10 = 240 ms. The matches are
    // still the old three.
    EXPECT_EQ(search_when_due(find, screen, 2, Instant{} + milliseconds(10)), milliseconds(240));
    search_when_due(find, screen, 2, Instant{} + FIND_OUTPUT_INTERVAL);
    ASSERT_EQ(find.matches.size(), 2u);
    // Matches are followed by their place and not by their index: the one on row 1 was index 1 and
    // becomes index 0 once row 0 has lost its match. If the current match itself is gone, the last
    // of the two remaining, index 1, takes over.
    EXPECT_EQ(find.current, c.after);
  }
}

TEST(FindSearch, StepsGoRoundAtEitherEndAndBringTheMatchIntoView) {
  TerminalScreen screen = screen_with_lines(100, {10, 50, 90});
  FindState find;
  find.query = "match";
  search_when_due(find, screen, 1, Instant{});
  // Cleared so that the request checked after the step can only come from the step.
  find.focus_request = false;
  ASSERT_EQ(find.current, 2u);
  EXPECT_TRUE(step_find_match(find, screen, +1));
  EXPECT_EQ(find.current, 0u);
  // Line 10 is row -67: the view moves it to row 12, 79 lines back, held to the 77 stored.
  EXPECT_EQ(screen.scrollback_offset(), 77u);
  EXPECT_TRUE(find.focus_request);
  EXPECT_TRUE(step_find_match(find, screen, -1));
  EXPECT_EQ(find.current, 2u);
  EXPECT_EQ(screen.scrollback_offset(), 0u);

  FindState nothing;
  nothing.query = "absent";
  search_when_due(nothing, screen, 1, Instant{});
  // Without matches there is nothing to step to: the call returns false and leaves the keyboard
  // where it is.
  EXPECT_FALSE(step_find_match(nothing, screen, -1));
  EXPECT_FALSE(nothing.focus_request);
}

TEST(OpenFindBar, AOneLineSelectionIsTheQueryTrimmedAndTheSelectionGoes) {
  struct Case {
    const char* name;
    // Without a value the bar is closed before the call; with one it is already open on that
    // query.
    std::optional<std::string> open_query;
    std::optional<std::string> selected;
    bool dragging;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"a first find without a selection", std::nullopt, std::nullopt, false, ""},
      {"one line with spaces around a word", std::nullopt, "  web  ", false, "web"},
      {"two lines leave a new query empty", std::nullopt, "one\ntwo", false, ""},
      {"two lines leave the open query", "old", "one\ntwo", false, "old"},
      {"a selection being dragged is not taken", "old", "web", true, "old"},
      {"one line replaces the open query", "old", "new", false, "new"},
      {"the open bar keeps its query without a selection", "old", std::nullopt, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneViewState view;
    if (c.open_query) {
      view.find.emplace();
      view.find->query = *c.open_query;
      view.find->box_focused = true;
    }
    if (c.selected) {
      // The points span a single row in each case, even where the text has two lines, so it is the
      // text that decides whether the selection becomes the query.
      view.selection = Selection{{2, 0}, {2, 6}};
      view.selection_text = *c.selected;
    }
    view.dragging = c.dragging;
    open_find_bar(view);
    ASSERT_TRUE(view.find);
    EXPECT_EQ(view.find->query, c.query);
    EXPECT_TRUE(view.find->focus_request);
    // Opening asks for the keyboard but does not claim that the box has it: a new bar starts with
    // false and an open one keeps its true.
    EXPECT_EQ(view.find->box_focused, c.open_query.has_value());
    // The selection is dropped in each case, also where its text was not taken as the query.
    EXPECT_FALSE(view.selection);
  }
}

// A pane of 600 × 400 points with a header, its bar searched and drawn as the pane does.
struct FindPane {
  testing::HeadlessUi ui{ImVec2(800, 600)};
  std::shared_ptr<TerminalShared> shared = std::make_shared<TerminalShared>();
  TerminalPane pane{
      "alpha", std::nullopt, PaneTerminal(TerminalHandle{std::nullopt, shared, nullptr}),
      7,       {},           {}};
  PaneView view{PaneArea{0, 0, 600, 400}, CellMetrics{}, true, true, true, false, false};
  std::vector<PaneAction> actions;
  // No test moves this time on or feeds more output, so the searches after the first come from a
  // changed query alone.
  Instant now{};
  // The function captures this, so a copied or moved FindPane would go on drawing the original.
  // The tests keep each one where it was made.
  std::function<void()> page = [this] {
    if (pane.view.find) {
      // Searching before drawing lets the bar show the counter for the current query. Text typed
      // while the bar is drawn is therefore searched in the frame after.
      shared->with_screen([this](TerminalScreen& screen) {
        search_when_due(*pane.view.find, screen, shared->output_count(), now);
      });
    }
    show_find_bar(pane, view, actions);
  };

  FindPane() {
    ui.use_app_style();
    shared->feed_output("one match\r\ntwo match\r\nthree match\r\n");
  }
  void open(std::string_view query) {
    open_find_bar(pane.view);
    // Set after open_find_bar, which would otherwise leave a new bar with an empty query, and
    // before the first frame, so that frame already searches for it.
    pane.view.find->query = query;
    // The request for the keyboard is worked off while drawing; after the second frame the tests
    // count on box_focused being set.
    ui.frame(page);
    ui.frame(page);
  }
  // The key stays down until this is called again with false, so a test has to release it before
  // sending plain keys. The context is chosen first because a test may have several headless
  // windows.
  void hold_shift(bool down) {
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().KeyShift = down;
  }
  // The counter's text, empty when none is drawn.
  std::string count() {
    for (const testing::DrawnText& text : ui.texts()) {
      if (text.text == "None" || text.text.find(" of ") != std::string::npos) {
        return text.text;
      }
    }
    return "";
  }
};

TEST(FindBar, ItLiesOverTheBodysTopRightCornerWithItsBoxCounterAndButtons) {
  FindPane pane;
  pane.open("");
  ASSERT_TRUE(pane.pane.view.find);
  EXPECT_TRUE(pane.pane.view.find->box_focused);
  const PaneArea bar = find_bar_rect(pane.view);
  // The right edge lies 16 points in from the pane's, the top 8 below the 26-point header: 600 -
  // 16 = 584 and 26 + 8 = 34.
  EXPECT_EQ(bar, (PaneArea{214, 34, 584, 76}));
  pane.view.show_header = false;
  pane.view.rect = PaneArea{0, 0, 300, 200};
  // With no header the top is 8. The bar cannot have its full 370 points in a pane 300 wide, so
  // its left edge stops at 8.
  EXPECT_EQ(find_bar_rect(pane.view), (PaneArea{8, 8, 284, 50}));
  pane.view.rect = PaneArea{0, 0, 20, 200};
  // The right edge is 20 - 16 = 4, left of the usual limit of 8. The left edge follows it, giving
  // a width of zero and never a negative one.
  EXPECT_EQ(find_bar_rect(pane.view), (PaneArea{4, 8, 4, 50}));
  // Put back before the next frame is drawn. The vertices read below still belong to the frames
  // drawn by open(), since none was drawn in between.
  pane.view.show_header = true;
  pane.view.rect = PaneArea{0, 0, 600, 400};

  // The bar's fill, apart from the window's background of the same colour.
  float left = 800;
  float right = 0;
  float top = 600;
  float bottom = 0;
  for (const ImDrawVert& vertex : pane.ui.vertices_in(kit::PANEL)) {
    // The window's background has its corners at the window's edges, so leaving out 20 points on
    // each side keeps the bar's vertices alone.
    if (vertex.pos.x > 20 && vertex.pos.x < 780 && vertex.pos.y > 20 && vertex.pos.y < 580) {
      left = std::min(left, vertex.pos.x);
      right = std::max(right, vertex.pos.x);
      top = std::min(top, vertex.pos.y);
      bottom = std::max(bottom, vertex.pos.y);
    }
  }
  EXPECT_FLOAT_EQ(left, 214);
  EXPECT_FLOAT_EQ(right, 584);
  EXPECT_FLOAT_EQ(top, 34);
  EXPECT_FLOAT_EQ(bottom, 76);
  // An empty query shows the hint and no counter.
  const auto hint = pane.ui.find_text("Find in output");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->colour, (kit::Colour{106, 113, 125, 179}));
  EXPECT_EQ(pane.count(), "");

  FindPane found;
  found.open("match");
  ASSERT_TRUE(found.ui.find_text("3 of 3"));
  EXPECT_EQ(found.ui.find_text("3 of 3")->colour, kit::MUTED);
  EXPECT_FALSE(found.ui.find_text("Find in output"));
  FindPane none;
  none.open("absent");
  ASSERT_TRUE(none.ui.find_text("None"));
  EXPECT_EQ(none.ui.find_text("None")->colour, kit::RED);

  // From the right: close, newer, older, each 28 points wide and 2 apart, 6 in from the edge.
  const struct {
    float centre;
    const char* tooltip;
  } buttons[] = {{584 - 6 - 14, "Close search (Esc)"},
                 {584 - 6 - 28 - 2 - 14, "Newer match (Shift+Enter)"},
                 {584 - 6 - 2 * 30 - 14, "Older match (Enter)"}};
  for (const auto& button : buttons) {
    SCOPED_TRACE(button.tooltip);
    // 55 is the middle of the bar's height, (34 + 76) / 2. This bar has an empty query, so the
    // tooltips do not depend on there being matches.
    pane.ui.move_mouse(ImVec2(button.centre, 55));
    pane.ui.frame(pane.page);
    pane.ui.frame(pane.page);
    EXPECT_TRUE(pane.ui.find_text(button.tooltip));
  }
}

TEST(FindBar, EnterAndShiftEnterStepThroughTheMatchesAndEscapeCloses) {
  FindPane pane;
  pane.open("match");
  ASSERT_TRUE(pane.pane.view.find->box_focused);
  EXPECT_EQ(pane.count(), "3 of 3");
  // Up and Enter go to the older match, Down and Shift+Enter to the newer one. From 3 of 3 the
  // newer step goes round to 1, and the older step from there back to 3.
  pane.ui.tap_key(ImGuiKey_UpArrow, pane.page);
  EXPECT_EQ(pane.count(), "2 of 3");
  pane.ui.tap_key(ImGuiKey_DownArrow, pane.page);
  EXPECT_EQ(pane.count(), "3 of 3");
  pane.hold_shift(true);
  pane.ui.tap_key(ImGuiKey_Enter, pane.page);
  pane.hold_shift(false);
  EXPECT_EQ(pane.count(), "1 of 3");
  pane.ui.tap_key(ImGuiKey_Enter, pane.page);
  EXPECT_EQ(pane.count(), "3 of 3");
  // Enter never reached the box: it still has the keyboard and the query is as typed.
  EXPECT_TRUE(pane.pane.view.find->box_focused);
  EXPECT_EQ(pane.pane.view.find->query, "match");
  EXPECT_TRUE(pane.actions.empty());

  pane.ui.tap_key(ImGuiKey_Escape, pane.page);
  EXPECT_FALSE(pane.pane.view.find);
  // Closing the bar also asks for the pane to get the keyboard, which the box held until now.
  EXPECT_EQ(pane.actions, std::vector<PaneAction>{PaneAction::Focus});
  EXPECT_FALSE(pane.ui.find_text("Find in output"));
}

TEST(FindBar, TheButtonsStepAndCloseAndKeysWithoutTheBoxDoNothing) {
  FindPane pane;
  pane.open("match");
  // The older button, and the keyboard back in the box after it.
  pane.ui.click(ImVec2(584 - 6 - 2 * 30 - 14, 55), pane.page);
  pane.ui.frame(pane.page);
  pane.ui.frame(pane.page);
  EXPECT_EQ(pane.count(), "2 of 3");
  EXPECT_TRUE(pane.pane.view.find->box_focused);
  pane.ui.click(ImVec2(584 - 6 - 28 - 2 - 14, 55), pane.page);
  pane.ui.frame(pane.page);
  pane.ui.frame(pane.page);
  EXPECT_EQ(pane.count(), "3 of 3");

  // Away from the box, Enter and Escape are not the bar's.
  ImGui::SetCurrentContext(pane.ui.context());
  // Takes the keyboard from the box without a click, which could itself have set off an action.
  ImGui::ClearActiveID();
  pane.ui.frame(pane.page);
  ASSERT_FALSE(pane.pane.view.find->box_focused);
  pane.ui.tap_key(ImGuiKey_Enter, pane.page);
  pane.ui.tap_key(ImGuiKey_Escape, pane.page);
  EXPECT_EQ(pane.count(), "3 of 3");
  ASSERT_TRUE(pane.pane.view.find);

  pane.ui.click(ImVec2(584 - 6 - 14, 55), pane.page);
  EXPECT_FALSE(pane.pane.view.find);
  EXPECT_EQ(pane.actions, std::vector<PaneAction>{PaneAction::Focus});
}

TEST(FindBar, ClicksOnTheBarStayOffTheOutputBeneathIt) {
  FindPane pane;
  // The pane's body is drawn first, over the whole pane, and lets later widgets take the
  // pointer where they lie.
  int body_clicks = 0;
  // A copy, taken before page is replaced: calling pane.page from inside the new function would
  // call itself without end.
  const std::function<void()> search_and_bar = pane.page;
  pane.page = [&] {
    const ImRect body(ImVec2(0, 26), ImVec2(600, 400));
    const ImGuiID id = ImGui::GetID("body");
    if (ImGui::ItemAdd(body, id)) {
      bool hovered = false;
      bool held = false;
      // Adds 1 in a frame where the body counts as clicked and 0 otherwise.
      body_clicks +=
          ImGui::ButtonBehavior(body, id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap);
      // Needed together with the flag above: without it the body, submitted first, would keep the
      // pointer from the bar's widgets drawn over it.
      ImGui::SetItemAllowOverlap();
    }
    search_and_bar();
  };
  pane.open("match");
  // A click well below the bar shows that the body does count clicks, so the unchanged count
  // further down means something.
  pane.ui.click(ImVec2(300, 200), pane.page);
  EXPECT_EQ(body_clicks, 1);
  // Beside the box, between the counter and the buttons, and on a button.
  pane.ui.click(ImVec2(480, 37), pane.page);
  pane.ui.click(ImVec2(584 - 6 - 2 * 30 - 14, 55), pane.page);
  EXPECT_EQ(body_clicks, 1);
  pane.ui.frame(pane.page);
  // One step back from 3 of 3: the button got its click, and the click beside the box stepped
  // nothing.
  EXPECT_EQ(pane.count(), "2 of 3");
}

TEST(FindBar, TypingInTheBoxSearchesInTheNextFrameAndASeedReplacesTheBoxsText) {
  FindPane pane;
  pane.open("t");
  ASSERT_TRUE(pane.pane.view.find->box_focused);
  // "match" has one t on each of the three rows, and "two" and "three" add one each.
  EXPECT_EQ(pane.count(), "5 of 5");
  ImGui::SetCurrentContext(pane.ui.context());
  ImGui::GetIO().AddInputCharacter('w');
  const kit::BuiltFrame typed = pane.ui.frame(pane.page);
  EXPECT_EQ(pane.pane.view.find->query, "tw");
  // This frame searched before the letter was read, so the bar asks for another frame at once.
  // Otherwise the counter would stay at the old query.
  EXPECT_TRUE(typed.requests.repaint_now);
  pane.ui.frame(pane.page);
  EXPECT_EQ(pane.count(), "1 of 1");

  // Find asked for again with a selected word while the box has the keyboard: the word is the
  // box's text, the cursor after it, and typing goes on from there.
  pane.pane.view.selection = Selection{{0, 0}, {0, 2}};
  pane.pane.view.selection_text = "one";
  // An ImGui text box edits its own copy of the text while it has the keyboard, so changing the
  // query alone would not show; the box has to take the new text over.
  open_find_bar(pane.pane.view);
  pane.ui.frame(pane.page);
  pane.ui.frame(pane.page);
  EXPECT_TRUE(pane.pane.view.find->box_focused);
  ImGui::SetCurrentContext(pane.ui.context());
  ImGui::GetIO().AddInputCharacter('!');
  pane.ui.frame(pane.page);
  EXPECT_EQ(pane.pane.view.find->query, "one!");
}

} // namespace
} // namespace quorvel::desktop

/*
 * Draws the footer of an activity list and the buttons of a log-check notice in a headless UI,
 * then checks the texts, the colours and what a click leaves behind. A click only fills in a value
 * the caller owns, `list.asked` or a LogCheckAsked, and acting on it is left to the page. Since
 * the UI is immediate mode, the same draw lambda runs for each frame, and input set between frames
 * shows its effect only once another frame is drawn.
 */
#include "quorvel/desktop/page_parts/activity_log_parts.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// The cases compare the whole list in drawing order, so an extra text fails a case just as a
// missing one does.
std::vector<std::string> texts_of(const testing::HeadlessUi& ui) {
  std::vector<std::string> texts;
  for (const testing::DrawnText& text : ui.texts()) {
    texts.push_back(text.text);
  }
  return texts;
}

ImVec2 middle_of(const testing::DrawnText& text) {
  return ImVec2((text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2);
}

TEST(OlderActivityFooter, SaysHowMuchWasReadOrOffersTheOlderPage) {
  struct Case {
    const char* what;
    OlderActivityList list;
    std::vector<std::string> shown;
  };
  // `next` decides between the end and another page: without it the footer says that is all, with
  // 40 it offers the button. While a fetch runs, the number shown is fetch_count and not
  // read_count, so 200 read earlier and 1 fetched gives "1 record read so far".
  const Case cases[] = {
      {"nothing read", {.read_count = 0}, {}},
      {"one record", {.read_count = 1}, {"1 record. That is all of it."}},
      {"many records", {.read_count = 12345}, {"12345 records. That is all of it."}},
      {"fetching, one so far",
       {.loading_older = true, .next = 40, .read_count = 200, .fetch_count = 1},
       {"Looking further back. 1 record read so far."}},
      {"fetching, none yet",
       {.loading_older = true, .next = 40, .read_count = 200, .fetch_count = 0},
       {"Looking further back. 0 records read so far."}},
      {"an older page", {.next = 40, .read_count = 200}, {"Load older activity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the footer can write its request into the list and the cases are const.
    OlderActivityList list = c.list;
    testing::HeadlessUi ui;
    ui.frame([&] { draw_older_activity_footer(list); });
    EXPECT_EQ(texts_of(ui), c.shown);
    EXPECT_EQ(ui.bounds_of(kit::MUTED).has_value(), c.list.loading_older) << "the spinner";
  }
}

TEST(OlderActivityFooter, TheButtonAsksForTheNextPageOnlyWhileNoFetchRuns) {
  OlderActivityList list{.next = 40, .read_count = 200};
  testing::HeadlessUi ui;
  const auto page = [&] {
    draw_older_activity_footer(list);
  };
  ui.frame(page);
  const auto button = ui.find_text("Load older activity");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->colour, kit::TEXT);
  ui.click(middle_of(*button), page);
  // The request holds where to go on and how much was read before: next 40 and read_count 200
  // become {40, 200}.
  EXPECT_EQ(list.asked, (OlderActivityRequest{40, 200}));

  // The page started the fetch: the same place no longer starts a second one.
  list.asked.reset();
  list.loading_older = true;
  // Uses the position remembered from the first frame, because the button is no longer drawn and
  // could not be looked up.
  ui.click(middle_of(*button), page);
  EXPECT_FALSE(list.asked);
  EXPECT_FALSE(ui.find_text("Load older activity"));
}

TEST(LogCheckButtons, TheCrossFollowsTheCheckAndOnlyWrongRecordsCanBeShown) {
  struct Case {
    const char* what;
    LogCheckNotice check;
    const char* tooltip;
    bool offers_show;
  };
  // Only a finished check with a count above 0 has records to show, so of the two finished cases
  // just the one with 3 offers the button. The cross means "stop" while the check runs and
  // "dismiss" afterwards.
  const Case cases[] = {
      {"running", LogCheckRunning{}, "Stop checking", false},
      {"finished clean", LogCheckFinished{0}, "Dismiss", false},
      {"finished with wrong records", LogCheckFinished{3}, "Dismiss", true},
      {"did not finish", LogCheckUnfinished{}, "Dismiss", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCheckAsked asked;
    // Filled in by the page lambda, since the layout position is known only inside a frame. The
    // mouse moves below use the values of the last frame drawn.
    ImVec2 cross;
    float right = 0;
    testing::HeadlessUi ui;
    const auto page = [&] {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // A notice's buttons end inside its frame, short of the window's edge.
      right = at.x + ImGui::GetContentRegionAvail().x - 40;
      // The cross has no text to search for, so a point inside it is worked out from the right
      // edge and the row's top.
      cross = ImVec2(right - 14, at.y + 15);
      draw_log_check_buttons(c.check, right, asked);
    };
    ui.frame(page);
    EXPECT_EQ(ui.find_text("Show these records").has_value(), c.offers_show);
    ui.move_mouse(cross);
    // The tooltip comes after a hover delay: one frame takes in the mouse, the next is given 1.0
    // so that the delay can run out, and the last one draws the texts that are read.
    ui.frame(page);
    ui.frame(page, 1.0);
    ui.frame(page);
    EXPECT_TRUE(ui.find_text(c.tooltip));
    // Press and release get a frame each, because an ImGui button by default reports its click
    // when the mouse is let go over it.
    ui.press_mouse(true);
    ui.frame(page);
    ui.press_mouse(false);
    ui.frame(page);
    EXPECT_TRUE(asked.close);
    EXPECT_FALSE(asked.show);
    // One more frame without input clears the flag although `asked` outlives the frame. A page
    // therefore has to read it after the draw and before the next one, or the click is lost.
    ui.frame(page);
    EXPECT_FALSE(asked.close) << "written afresh each frame";
    if (c.offers_show) {
      const auto show = ui.find_text("Show these records");
      ASSERT_TRUE(show);
      EXPECT_EQ(show->colour, kit::TEXT);
      EXPECT_LT(show->max.x, right - kit::ICON_BUTTON_SIDE) << "left of the cross";
      ui.move_mouse(middle_of(*show));
      ui.frame(page);
      ui.press_mouse(true);
      ui.frame(page);
      ui.press_mouse(false);
      ui.frame(page);
      EXPECT_TRUE(asked.show);
      EXPECT_FALSE(asked.close);
    }
  }
}

} // namespace
} // namespace quorvel::desktop

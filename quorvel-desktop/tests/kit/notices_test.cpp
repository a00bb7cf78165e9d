/*
 * Draws the stale-load notice, the error note and the two-line list item in a headless UI and
 * checks the texts, colours and rectangles that come out. A test puts the drawing call in a lambda
 * and hands it to HeadlessUi, which runs it as a frame; find_text, texts and vertices_in then
 * answer from what was drawn. State such as the load attempt lives outside the lambda, so changing
 * it between frames changes what the next frame shows.
 */
#include "quorvel/desktop/kit/notices.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(Notices, AFailedLoadSaysSoAndWhetherWhatIsShownIsOld) {
  EXPECT_EQ(stale_notice_text("the list of people", false), "Could not load the list of people.");
  EXPECT_EQ(stale_notice_text("the list of people", true),
            "Could not load the list of people. What you see may be out of date.");

  HeadlessUi ui;
  LoadAttempt attempt;
  bool reload = false;
  bool drawn = false;
  auto page = [&] {
    drawn = show_stale_notice("the list of people", attempt, reload);
  };
  ui.frame(page);
  EXPECT_FALSE(drawn);
  EXPECT_TRUE(ui.texts().empty());

  // The first value picks the longer sentence: with true the notice adds that what is shown may be
  // out of date. The default attempt used before this draws nothing and makes the function return
  // false.
  attempt = {true, "connection refused"};
  ui.frame(page);
  EXPECT_TRUE(drawn);
  auto message =
      ui.find_text("Could not load the list of people. What you see may be out of date.");
  ASSERT_TRUE(message);
  EXPECT_EQ(to_string(message->colour), to_string(AMBER));
  EXPECT_FALSE(ui.vertices_in(shade(AMBER, TINT)).empty());
  auto button = ui.find_text("Try again");
  ASSERT_TRUE(button);
  // A point 2 inside the label's corner is sure to be on the button, wherever the layout has put
  // it.
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  EXPECT_TRUE(reload);
}

TEST(Notices, ALongLoadErrorIsCutToOneLine) {
  HeadlessUi ui({400, 300});
  bool reload = false;
  const LoadAttempt attempt{false, "the control plane answered with something unexpected"};
  ui.frame([&] {
    show_stale_notice("the list of machines, their people and every address they were seen at",
                      attempt, reload);
  });
  // Stays false when no amber text is drawn at all, so the loop below cannot pass by finding
  // nothing to check.
  bool cut = false;
  for (const auto& drawn : ui.texts()) {
    if (drawn.colour == AMBER) {
      cut = cut || drawn.text.ends_with("\u2026");
      EXPECT_LT(drawn.max.x, 400);
    }
  }
  EXPECT_TRUE(cut);
}

TEST(Notices, AnErrorNoteIsTheErrorAsARedSentence) {
  HeadlessUi ui;
  std::optional<ShownError> error;
  auto page = [&] {
    show_error_note(error);
  };
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
  // The two parts are joined by a full stop and a space; an empty optional, as in the frame
  // before, draws nothing.
  error = ShownError{"could not save the rules", "the network's server is not reachable"};
  ui.frame(page);
  auto note = ui.find_text("could not save the rules. the network's server is not reachable");
  ASSERT_TRUE(note);
  EXPECT_EQ(to_string(note->colour), to_string(RED));
  EXPECT_FALSE(ui.vertices_in(shade(RED, TINT)).empty());
}

TEST(Labels, ATwoLineItemCentresItsTitleWithoutASubtitle) {
  HeadlessUi ui;
  Response with;
  Response without;
  ui.frame([&] {
    with = draw_two_line_item("Laptop", "ada · Linux");
    without = draw_two_line_item("Printer", "");
  });
  auto title = ui.find_text("Laptop");
  auto subtitle = ui.find_text("ada · Linux");
  auto alone = ui.find_text("Printer");
  ASSERT_TRUE(title && subtitle && alone);
  const float with_middle = (with.min.y + with.max.y) / 2;
  const float without_middle = (without.min.y + without.max.y) / 2;
  // The item is 36 high with two rows of 18, so the row centres lie 9 above and 9 below its
  // middle. For an item from 0 to 36 the middle is 18, the title sits at 9 and the subtitle at 27.
  EXPECT_NEAR((title->min.y + title->max.y) / 2, with_middle - 9, 1.0);
  EXPECT_NEAR((subtitle->min.y + subtitle->max.y) / 2, with_middle + 9, 1.0);
  EXPECT_NEAR((alone->min.y + alone->max.y) / 2, without_middle, 1.0);
  EXPECT_NEAR(with.max.y - with.min.y, 36, 0.01);
  EXPECT_EQ(to_string(subtitle->colour), to_string(MUTED));
}

} // namespace
} // namespace quorvel::desktop::kit

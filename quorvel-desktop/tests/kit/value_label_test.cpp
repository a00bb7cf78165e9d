/*
 * Checks a label that cuts a long value to its place, and a row that sets a button beside such a
 * value. Both are drawn in headless frames, and the rectangles are compared with the texts that
 * were really drawn. The first frame also gives the positions at which later frames hover or
 * click.
 */
#include "quorvel/desktop/kit/value_label.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

const std::string LONG_VALUE =
    "https://dns.example.net/dns-query/with/a/path/that/goes/on/and/on/for/a/long/while";

TEST(ValueLabel, AValueLongerThanItsPlaceIsCutWithAnEllipsisAndWholeOnHover) {
  HeadlessUi ui;
  Response label;
  auto page = [&] {
    label = add_elided_value_label(LONG_VALUE, 200);
  };
  // The pointer is kept off the label, so that the hover text can't add a second text to the one
  // counted below.
  ui.move_mouse({-100, -100});
  ui.frame(page);
  EXPECT_FLOAT_EQ(label.max.x - label.min.x, 200);
  ASSERT_EQ(ui.texts().size(), 1u);
  const auto shown = ui.texts().front();
  EXPECT_NE(shown.text, LONG_VALUE);
  EXPECT_TRUE(shown.text.ends_with(ELLIPSIS)) << shown.text;
  // Without the ellipsis, what is shown must be the beginning of the value: the cut is at the end.
  EXPECT_TRUE(LONG_VALUE.starts_with(shown.text.substr(0, shown.text.size() - ELLIPSIS.size())));
  EXPECT_LE(shown.max.x, label.max.x + 0.5f);
  EXPECT_EQ(to_string(shown.colour), to_string(TEXT));
  // One line.
  EXPECT_LT(shown.max.y - shown.min.y, measure_text("A", BODY_FONT).y * 1.5f);

  ui.move_mouse({label.min.x + 5, (label.min.y + label.max.y) / 2});
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text(LONG_VALUE));
}

TEST(ValueLabel, AShortValueShowsWholeAndANegativeWidthTakesNoPlace) {
  HeadlessUi ui;
  Response wide;
  Response none;
  ui.frame([&] {
    wide = add_elided_value_label("10.0.0.53", 300);
    none = add_elided_value_label("1.1.1.1", -20);
  });
  EXPECT_TRUE(ui.find_text("10.0.0.53"));
  EXPECT_FLOAT_EQ(none.max.x - none.min.x, 0);
}

TEST(ValueLabel, TheValueRowLeaves40ForItsButtonAndReportsItsClick) {
  HeadlessUi ui({300, 200});
  bool clicked = false;
  float available = 0;
  ImVec2 button_min;
  auto page = [&] {
    available = ImGui::GetContentRegionAvail().x;
    clicked = show_value_row(LONG_VALUE, IconKind::Copy, "Copy the server");
    // Reads the place of the last item, which has to be the button, so nothing may be drawn
    // between the row and this line.
    button_min = ImGui::GetItemRectMin();
  };
  ui.frame(page);
  EXPECT_FALSE(clicked);
  ASSERT_FALSE(ui.texts().empty());
  const auto shown = ui.texts().front();
  EXPECT_TRUE(shown.text.ends_with(ELLIPSIS)) << shown.text << " of " << ui.texts().size();
  EXPECT_LE(shown.max.x - shown.min.x, available - 40 + 0.5f) << available;
  ui.click({button_min.x + 10, button_min.y + 10}, page);
  EXPECT_TRUE(clicked);
}

} // namespace
} // namespace quorvel::desktop::kit

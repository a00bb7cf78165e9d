// A list's column header: bright with its direction's arrow while the list is ordered by it,
// muted otherwise and bright under the pointer, its label at either edge of its band, and a
// click anywhere on the band reported.

#include "quorvel/desktop/kit/sort_header.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

const ImVec2 BAND_MIN{100, 50};
const ImVec2 BAND_MAX{400, 80};

TEST(SortHeader, TheOrderedColumnIsBrightWithItsArrowBesideTheLabel) {
  struct Case {
    const char* name;
    SortArrow arrow;
    bool right_aligned;
    Colour label;
  };
  const Case cases[] = {
      {"ascending at the left", SortArrow::Ascending, false, TEXT},
      {"descending at the right", SortArrow::Descending, true, TEXT},
      {"another column", SortArrow::None, false, MUTED},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    HeadlessUi ui;
    ui.move_mouse({-100, -100});
    ui.frame([&] { add_sort_header("Size", each.arrow, BAND_MIN, BAND_MAX, each.right_aligned); });
    const auto label = ui.find_text("Size");
    ASSERT_TRUE(label);
    EXPECT_EQ(to_string(label->colour), to_string(each.label));
    const float middle = (BAND_MIN.y + BAND_MAX.y) / 2;
    EXPECT_NEAR((label->min.y + label->max.y) / 2, middle, 2.0f);
    if (each.right_aligned) {
      EXPECT_NEAR(label->max.x, BAND_MAX.x, 1.5f);
    } else {
      EXPECT_NEAR(label->min.x, BAND_MIN.x, 1.5f);
    }
    const auto arrow = ui.bounds_of(ACCENT);
    if (each.arrow == SortArrow::None) {
      EXPECT_FALSE(arrow);
      continue;
    }
    ASSERT_TRUE(arrow);
    EXPECT_LE(arrow->max.x - arrow->min.x, SORT_ARROW_SIZE + 0.5f);
    EXPECT_NEAR((arrow->min.y + arrow->max.y) / 2, middle, 1.5f);
    if (each.right_aligned) {
      EXPECT_LT(arrow->max.x, label->min.x);
    } else {
      EXPECT_GT(arrow->min.x, label->max.x);
    }
  }
}

TEST(SortHeader, TheWholeBandTakesTheClickAndBrightensUnderThePointer) {
  HeadlessUi ui;
  Response header;
  auto page = [&] {
    header = add_sort_header("Modified", SortArrow::None, BAND_MIN, BAND_MAX, false);
  };
  // Far right of the label, still on the band.
  const ImVec2 on_band{BAND_MAX.x - 5, BAND_MIN.y + 3};
  ui.move_mouse(on_band);
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(header.hovered);
  const auto label = ui.find_text("Modified");
  ASSERT_TRUE(label);
  EXPECT_EQ(to_string(label->colour), to_string(TEXT));
  ui.click(on_band, page);
  EXPECT_TRUE(header.clicked);
  ui.click({BAND_MAX.x + 5, BAND_MIN.y + 3}, page);
  EXPECT_FALSE(header.clicked);
}

} // namespace
} // namespace quorvel::desktop::kit

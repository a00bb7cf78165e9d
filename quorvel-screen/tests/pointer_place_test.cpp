#include "quorvel/screen/pointer_place.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::screen {
namespace {

using proto::CursorShape;

TEST(PointerPlace, PositionsScaleToTheShownMonitor) {
  const sys::DisplayMonitor right{"b", 1920, 0, 1280, 1024, false};
  struct Case {
    std::string_view name;
    std::int32_t x, y;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> want;
  };
  const Case cases[] = {
      {"top left", 1920, 0, {{0, 0}}},
      {"bottom right", 1920 + 1279, 1023, {{65535, 65535}}},
      {"middle", 1920 + 640, 512, {{32793, 32799}}},
      {"left of it", 1919, 10, std::nullopt},
      {"below it", 2000, 1024, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = cursor_on(right, {c.x, c.y, true, "xterm"});
    ASSERT_EQ(cursor.has_value(), c.want.has_value());
    if (cursor) {
      EXPECT_EQ(cursor->x, c.want->first);
      EXPECT_EQ(cursor->y, c.want->second);
      EXPECT_EQ(cursor->shape, CursorShape::Text);
    }
  }
  // A monitor one pixel wide is not divided by zero.
  auto thin = cursor_on({"t", 0, 0, 1, 1, true}, {0, 0, true, ""});
  ASSERT_TRUE(thin);
  EXPECT_EQ(thin->x, 0);
}

TEST(PointerPlace, ShapesFollowTheCursorNames) {
  struct Case {
    std::string_view name;
    CursorShape want;
  };
  const Case cases[] = {
      {"left_ptr", CursorShape::Arrow},
      {"", CursorShape::Arrow},
      {"xterm", CursorShape::Text},
      {"hand2", CursorShape::Hand},
      {"watch", CursorShape::Wait},
      {"left_ptr_watch", CursorShape::Wait},
      {"sb_h_double_arrow", CursorShape::ResizeWestEast},
      {"sb_v_double_arrow", CursorShape::ResizeNorthSouth},
      {"bottom_right_corner", CursorShape::ResizeNorthWestSouthEast},
      {"top_right_corner", CursorShape::ResizeNorthEastSouthWest},
      {"fleur", CursorShape::Move},
      {"crosshair", CursorShape::Crosshair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_shape_of(c.name), c.want);
  }
  auto hidden = cursor_on({"a", 0, 0, 10, 10, true}, {1, 1, false, "xterm"});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->shape, CursorShape::Hidden);
}

} // namespace
} // namespace quorvel::screen

/*
 * Pins down the two ways a text size changes: the buttons go along a fixed list of steps, while
 * the keyboard multiplies or divides by 1.1. A button with no further step gives nullopt, whereas
 * a zoom gives back a size within the bounds.
 */
#include "quorvel/desktop/settings_page/text_size.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(TextSize, TheButtonsWalkTheStepsAndSizesBetweenThemMoveToTheNextOne) {
  std::vector<std::uint16_t> up{100};
  while (auto next = larger_text_size(up.back())) {
    up.push_back(*next);
  }
  EXPECT_EQ(up, (std::vector<std::uint16_t>{100, 110, 125, 150, 175, 200, 250}));
  std::vector<std::uint16_t> down{100};
  while (auto next = smaller_text_size(down.back())) {
    down.push_back(*next);
  }
  EXPECT_EQ(down, (std::vector<std::uint16_t>{100, 90, 80}));

  EXPECT_EQ(smaller_text_size(140), 125);
  EXPECT_EQ(larger_text_size(140), 150);
  // Sizes outside the steps, as a hand-edited file may hold them.
  EXPECT_EQ(smaller_text_size(300), 250);
  EXPECT_EQ(larger_text_size(300), std::nullopt);
  EXPECT_EQ(larger_text_size(50), 80);
  EXPECT_EQ(smaller_text_size(50), std::nullopt);
}

// Smaller takes 100 to 91, as 100 / 1.1 is 90.9. The result is then held between 80 and 250: 240
// gives 250 and not 264, and 50 made smaller rises to 80.
TEST(TextSize, TheKeyboardZoomsByATenthAndIsKeptInBounds) {
  const std::tuple<std::uint16_t, ZoomKey, std::uint16_t> cases[] = {
      {100, ZoomKey::Larger, 110}, {110, ZoomKey::Larger, 121}, {240, ZoomKey::Larger, 250},
      {250, ZoomKey::Larger, 250}, {100, ZoomKey::Smaller, 91}, {85, ZoomKey::Smaller, 80},
      {80, ZoomKey::Smaller, 80},  {175, ZoomKey::Normal, 100}, {300, ZoomKey::Larger, 250},
      {50, ZoomKey::Smaller, 80},
  };
  for (const auto& [size, key, zoomed] : cases) {
    EXPECT_EQ(zoomed_text_size(size, key), zoomed) << size;
  }
}

} // namespace
} // namespace quorvel::desktop

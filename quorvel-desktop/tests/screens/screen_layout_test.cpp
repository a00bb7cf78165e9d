// The pure parts of the remote screen's view: where the picture goes, the pan a pointer gives,
// the window's pointer for the machine's shape, and the entries of the two menus.

#include "quorvel/desktop/screens/screen_menus.h"
#include "quorvel/desktop/screens/screens_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using proto::Key;
using proto::ScreenInput;
using Modifiers = proto::ScreenInput::Modifiers;

TEST(ScreenPicturePlacement, FitFillsAndActualSizeCentresOrPansOnWholePixels) {
  struct Case {
    std::string what;
    PictureRect area;
    std::uint32_t width;
    std::uint32_t height;
    bool actual_size;
    float pixels_per_point;
    float pan_x;
    float pan_y;
    PictureRect placed;
  };
  const Case cases[] = {
      {"Fit enlarges a small screen",
       {0, 44, 1600, 1244},
       800,
       600,
       false,
       1,
       0.5f,
       0.5f,
       {0, 44, 1600, 1244}},
      {"Fit keeps the sides and centres the rest",
       {0, 0, 1000, 400},
       800,
       600,
       false,
       1,
       0,
       0,
       {233, 0, 766.333f, 400}},
      {"100% at 2 pixels a point is half as many points",
       {0, 0, 1600, 1200},
       800,
       600,
       true,
       2,
       0,
       0,
       {600, 450, 1000, 750}},
      {"100% larger than the area, pan at the left and top",
       {0, 0, 1600, 1200},
       4000,
       3000,
       true,
       1,
       0,
       0,
       {0, 0, 4000, 3000}},
      {"100% larger than the area, pan at the right and bottom",
       {0, 0, 1600, 1200},
       4000,
       3000,
       true,
       1,
       1,
       1,
       {-2400, -1800, 1600, 1200}},
      {"a half pixel rounds away from zero",
       {0, 0, 101, 101},
       100,
       100,
       true,
       1,
       0,
       0,
       {1, 1, 101, 101}},
  };
  for (const Case& c : cases) {
    const PictureRect placed = place_screen_picture(c.area, c.width, c.height, c.actual_size,
                                                    c.pixels_per_point, c.pan_x, c.pan_y);
    EXPECT_NEAR(placed.min_x, c.placed.min_x, 0.01) << c.what;
    EXPECT_NEAR(placed.min_y, c.placed.min_y, 0.01) << c.what;
    EXPECT_NEAR(placed.max_x, c.placed.max_x, 0.01) << c.what;
    EXPECT_NEAR(placed.max_y, c.placed.max_y, 0.01) << c.what;
  }
}

TEST(ScreenPicturePlacement, ThePanFollowsThePointerWithinZeroAndOne) {
  struct Case {
    float x;
    float y;
    float pan_x;
    float pan_y;
  };
  const PictureRect area{100, 44, 1100, 544};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {100, 44, 0, 0},
      {1100, 544, 1, 1},
      {600, 294, 0.5f, 0.5f},
      // Over the bar above the area, and beyond the window's edges.
      {600, 10, 0.5f, 0},
      {-50, 900, 0, 1},
      {nan, nan, 0, 0},
  };
  for (const Case& c : cases) {
    const auto [x, y] = pan_for_pointer(area, c.x, c.y);
    EXPECT_FLOAT_EQ(x, c.pan_x) << c.x;
    EXPECT_FLOAT_EQ(y, c.pan_y) << c.y;
  }
}

TEST(ScreenPointerShapes, EachShapeOfTheMachineHasItsPointerAndUnknownIsTheArrow) {
  using S = proto::CursorShape;
  const std::vector<std::pair<std::uint8_t, S>> cases = {
      {0, S::Arrow},
      {1, S::Text},
      {2, S::Hand},
      {3, S::Wait},
      {4, S::ResizeWestEast},
      {5, S::ResizeNorthSouth},
      {6, S::ResizeNorthWestSouthEast},
      {7, S::ResizeNorthEastSouthWest},
      {8, S::Move},
      {9, S::Crosshair},
      {10, S::Hidden},
      {11, S::Arrow},
      {255, S::Arrow},
  };
  for (const auto& [shape, pointer] : cases) {
    EXPECT_EQ(window_pointer_for(shape), pointer) << static_cast<int>(shape);
  }
}

std::vector<std::string> labels_of(const std::vector<SpecialKeyEntry>& entries) {
  std::vector<std::string> labels;
  for (const SpecialKeyEntry& entry : entries) {
    labels.push_back(entry.label);
  }
  return labels;
}

TEST(ScreenSpecialKeys, TheEntriesFollowTheMachinesSystem) {
  struct Case {
    std::string os;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> others = {"Ctrl+Alt+Del", "Super key", "Switch window (Alt+Tab)",
                                           "Close window (Alt+F4)"};
  const Case cases[] = {
      {"linux", others},
      // A machine not in the list has no system name.
      {"", others},
      {"windows",
       {"Ctrl+Alt+Del", "Windows key", "Switch window (Alt+Tab)", "Close window (Alt+F4)"}},
      {"macos",
       {"Spotlight (Cmd+Space)", "Switch app (Cmd+Tab)", "Close window (Cmd+W)",
        "Force quit (Cmd+Option+Esc)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels_of(special_key_entries(c.os)), c.labels) << c.os;
  }
}

TEST(ScreenSpecialKeys, AnEntrySendsItsModifiersTheKeyDownAndUpAndLiftsEveryModifier) {
  struct Case {
    std::string os;
    std::size_t entry;
    ScreenInputs inputs;
  };
  const auto combination = [](Modifiers modifiers, Key key) {
    return ScreenInputs{ScreenInput{modifiers}, ScreenInput{ScreenInput::Key{key, true}},
                        ScreenInput{ScreenInput::Key{key, false}}, ScreenInput{Modifiers{}}};
  };
  const Case cases[] = {
      {"linux", 0, {ScreenInput{ScreenInput::CtrlAltDel{}}}},
      {"linux", 1, combination(Modifiers{}, Key{Key::Windows{}})},
      {"windows", 2, combination(Modifiers{.alt = true}, Key{Key::Tab{}})},
      {"linux", 3, combination(Modifiers{.alt = true}, Key{Key::F{4}})},
      {"macos", 0, combination(Modifiers{.win = true}, Key{Key::Space{}})},
      {"macos", 2, combination(Modifiers{.win = true}, Key{Key::Char{U'w'}})},
      {"macos", 3, combination(Modifiers{.alt = true, .win = true}, Key{Key::Escape{}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(special_key_entries(c.os).at(c.entry).inputs, c.inputs) << c.os << " " << c.entry;
  }
}

TEST(ScreenMonitorMenu, AnEntryNamesItsNumberSizeAndTheMainMonitor) {
  EXPECT_EQ(monitor_entry_label(0, proto::MonitorInfo{"DP-1", 1920, 1080, true}),
            "Screen 1: 1920 \u00d7 1080, main");
  EXPECT_EQ(monitor_entry_label(1, proto::MonitorInfo{"HDMI-1", 1280, 1024, false}),
            "Screen 2: 1280 \u00d7 1024");
}

} // namespace
} // namespace quorvel::desktop

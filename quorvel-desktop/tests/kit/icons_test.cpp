/*
 * Paints icons into a recorder instead of a window, turns every recorded primitive into a line of
 * text and compares the lists. An icon lives on a grid of 20 × 20 units that is scaled to the
 * largest centred square of the given rectangle; a 20 × 20 rectangle therefore yields the grid's
 * own numbers. The order of the lines is the order of painting, so changing it fails a test too.
 */
#include "quorvel/desktop/kit/icons.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using Shape = RecordingPainter::Shape;

// To a thousandth, so that float products print as the grid's decimals.
double rounded(float value) {
  // The float 9.2 is about 9.1999998; times 1000 it rounds to 9200 and comes back as 9.2.
  return std::round(value * 1000.0) / 1000.0;
}

// The primitives as text: "box 3,3.5 17,9 r2 w1.5", "line 10,4.5 10,15.5 w1.5", ...
std::vector<std::string> painted(IconKind kind, ImVec2 min, ImVec2 max, Colour colour = TEXT) {
  RecordingPainter painter;
  paint_icon(painter, min, max, kind, colour);
  std::vector<std::string> out;
  for (const auto& p : painter.primitives) {
    std::string text;
    switch (p.shape) {
    case Shape::Line:
      text = "line";
      break;
    case Shape::Polygon:
      text = "polygon";
      break;
    case Shape::Ring:
      text = "ring";
      break;
    case Shape::Dot:
      text = "dot";
      break;
    case Shape::Box:
      text = "box";
      break;
    }
    for (ImVec2 point : p.points) {
      text += fmt::format(" {:g},{:g}", rounded(point.x), rounded(point.y));
    }
    // Rings and dots have a radius after r, boxes a corner rounding after c, and a dot is the one
    // shape without a stroke width.
    if (p.shape == Shape::Ring || p.shape == Shape::Dot) {
      text += fmt::format(" r{:g}", rounded(p.radius));
    }
    if (p.shape == Shape::Box) {
      text += fmt::format(" c{:g}", rounded(p.rounding));
    }
    if (p.shape != Shape::Dot) {
      text += fmt::format(" w{:g}", rounded(p.width));
    }
    out.push_back(text);
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(Icons, AUnitRectPaintsTheGridAsItIs) {
  struct Case {
    IconKind kind;
    Texts want;
  };
  const Case cases[] = {
      {IconKind::Machine,
       {"box 3,3.5 17,9 c2 w1.5", "box 3,11 17,16.5 c2 w1.5", "dot 6,6.25 r0.9",
        "dot 6,13.75 r0.9"}},
      {IconKind::Plus, {"line 10,4.5 10,15.5 w1.5", "line 4.5,10 15.5,10 w1.5"}},
      {IconKind::Folder, {"polygon 2.5,5 7.5,5 9.2,7 17.5,7 17.5,15.8 2.5,15.8 w1.5"}},
      {IconKind::Files, {"polygon 2.5,5 7.5,5 9.2,7 17.5,7 17.5,15.8 2.5,15.8 w1.5"}},
      {IconKind::Search, {"ring 8.8,8.8 r5 w1.5", "line 12.5,12.5 16.8,16.8 w1.5"}},
      {IconKind::More, {"dot 4.5,10 r1.4", "dot 10,10 r1.4", "dot 15.5,10 r1.4"}},
      {IconKind::Warning,
       {"polygon 10,3 18,16.8 2,16.8 w1.5", "line 10,8.2 10,12 w1.5", "dot 10,14.4 r0.95"}},
      {IconKind::Help,
       {"ring 10,10 r7.5 w1.5",
        "line 7.7,8 8.2,6.6 9.6,5.8 11.2,6.1 12.2,7.4 11.9,8.9 10.2,10.2 10,11.6 w1.5",
        "dot 10,14 r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(icon_name(c.kind));
    EXPECT_EQ(painted(c.kind, {0, 0}, {20, 20}), c.want);
  }
}

TEST(Icons, TheGridIsTheLargestSquareCentredInTheRect) {
  // 40 × 20: unit 1, the square from x 10 to 30.
  EXPECT_EQ(painted(IconKind::Plus, {0, 0}, {40, 20}),
            (Texts{"line 20,4.5 20,15.5 w1.5", "line 14.5,10 25.5,10 w1.5"}));
  // 40 × 40: everything doubles; the machine's corners are 1.5 units, others 2.
  EXPECT_EQ(painted(IconKind::Machine, {0, 0}, {40, 40}),
            (Texts{"box 6,7 34,18 c3 w3", "box 6,22 34,33 c3 w3", "dot 12,12.5 r1.8",
                   "dot 12,27.5 r1.8"}));
  // With the origin at 100,200 and a unit of 2, the grid corner 2.5,3.5 lands at 100 + 5 and 200 +
  // 7, that is 105,207.
  EXPECT_EQ(painted(IconKind::SplitRight, {100, 200}, {140, 240}),
            (Texts{"box 105,207 135,233 c4 w3", "line 120,207 120,233 w3"}));
  // 10 × 10: unit 0.5, strokes at their minimum of 1.125, corners of 1.
  EXPECT_EQ(painted(IconKind::SplitDown, {0, 0}, {10, 10}),
            (Texts{"box 1.25,1.75 8.75,8.25 c1 w1.125", "line 1.25,5 8.75,5 w1.125"}));
  // 16 × 16 (buttons): unit 0.8, strokes 1.2.
  EXPECT_EQ(painted(IconKind::ChevronRight, {0, 0}, {16, 16}),
            (Texts{"line 6.4,4.4 10,8 6.4,11.6 w1.2"}));
}

TEST(Icons, AFullyTransparentColourStrokesWithWidthZero) {
  // The shapes are still recorded at their usual places; only their stroke width falls to 0.
  EXPECT_EQ(painted(IconKind::Blocked, {0, 0}, {20, 20}, TRANSPARENT),
            (Texts{"ring 10,10 r7 w0", "line 5.1,5.1 14.9,14.9 w0"}));
}

TEST(Icons, EveryIconHasAPictureAndANameOfItsOwn) {
  // Walks the enum by number, which needs its values to run from 0 to ICON_COUNT − 1 without a
  // gap.
  for (std::size_t i = 0; i < ICON_COUNT; ++i) {
    const auto kind = static_cast<IconKind>(i);
    SCOPED_TRACE(icon_name(kind));
    EXPECT_FALSE(painted(kind, {0, 0}, {20, 20}).empty());
    // Comparing with the earlier icons alone covers each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(icon_name(kind), icon_name(static_cast<IconKind>(j)));
    }
  }
  // Two names are also checked against fixed text, as names that merely differ could still be the
  // wrong ones.
  EXPECT_EQ(icon_name(IconKind::Machine), "Machine");
  EXPECT_EQ(icon_name(IconKind::Help), "Help");
}

} // namespace
} // namespace quorvel::desktop::kit

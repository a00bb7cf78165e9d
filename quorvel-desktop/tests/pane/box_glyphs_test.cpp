#include "quorvel/desktop/pane/box_glyphs.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace quorvel::desktop {
namespace {

struct Quad {
  float x0;
  float y0;
  float x1;
  float y1;
  friend bool operator==(const Quad&, const Quad&) = default;
  friend bool operator<(const Quad& a, const Quad& b) {
    return std::tie(a.x0, a.y0, a.x1, a.y1) < std::tie(b.x0, b.y0, b.x1, b.y1);
  }
};

// A mesh to paint into, read back as quads (four vertices, top-left, top-right, bottom-left,
// bottom-right, and the indices 0 1 2 2 1 3).
struct Mesh {
  ImDrawListSharedData shared;
  ImDrawList list{&shared};
  Mesh() { list._ResetForNewFrame(); }

  std::vector<Quad> paint(char32_t c, ImVec2 min, ImVec2 max, float pixels_per_point = 1,
                          kit::Colour colour = kit::opaque(200, 100, 40)) {
    list._ResetForNewFrame();
    paint_box_glyph(list, min, max, c, colour, pixels_per_point);
    std::vector<Quad> quads;
    const auto& v = list.VtxBuffer;
    const auto& idx = list.IdxBuffer;
    EXPECT_EQ(v.Size % 4, 0);
    EXPECT_EQ(idx.Size, v.Size / 4 * 6);
    for (int q = 0; q + 3 < v.Size; q += 4) {
      EXPECT_EQ(v[q].pos.y, v[q + 1].pos.y);
      EXPECT_EQ(v[q].pos.x, v[q + 2].pos.x);
      EXPECT_EQ(v[q + 3].pos.x, v[q + 1].pos.x);
      EXPECT_EQ(v[q + 3].pos.y, v[q + 2].pos.y);
      const int i = q / 4 * 6;
      const std::vector<ImDrawIdx> got(idx.Data + i, idx.Data + i + 6);
      EXPECT_EQ(got, (std::vector<ImDrawIdx>{
                         static_cast<ImDrawIdx>(q), static_cast<ImDrawIdx>(q + 1),
                         static_cast<ImDrawIdx>(q + 2), static_cast<ImDrawIdx>(q + 2),
                         static_cast<ImDrawIdx>(q + 1), static_cast<ImDrawIdx>(q + 3)}));
      EXPECT_EQ(v[q].col, v[q + 3].col);
      quads.push_back({v[q].pos.x, v[q].pos.y, v[q + 3].pos.x, v[q + 3].pos.y});
    }
    std::sort(quads.begin(), quads.end());
    return quads;
  }
  ImU32 first_colour() const { return list.VtxBuffer[0].col; }
};

TEST(BoxGlyphs, LightAndHeavyLinesAreWholePixelsThick) {
  Mesh mesh;
  // 9 points wide at one pixel a point: light lines are 1 pixel, heavy ones 2; a 6-point cell
  // still draws 1 pixel.
  const auto light = mesh.paint(U'─', {0, 0}, {9, 18});
  ASSERT_EQ(light.size(), 2U);
  for (const Quad& q : light) {
    EXPECT_EQ(q.y1 - q.y0, 1);
  }
  for (const Quad& q : mesh.paint(U'━', {0, 0}, {9, 18})) {
    EXPECT_EQ(q.y1 - q.y0, 2);
  }
  for (const Quad& q : mesh.paint(U'│', {0, 0}, {6, 12})) {
    EXPECT_EQ(q.x1 - q.x0, 1);
  }
  // At two pixels a point the line is half a point, on the pixel grid.
  for (const Quad& q : mesh.paint(U'─', {0, 0}, {9, 18}, 2)) {
    EXPECT_EQ(q.y1 - q.y0, 1.0f);
    EXPECT_EQ(std::fmod(q.y0 * 2, 1.0f), 0);
  }
}

TEST(BoxGlyphs, CrossesInNeighbouringCellsJoinWithoutAGap) {
  Mesh mesh;
  const auto left = mesh.paint(U'┼', {0, 0}, {9, 18});
  const auto right = mesh.paint(U'┼', {9, 0}, {18, 18});
  // Each arm runs to its cell's edge: the right arm of the left cell ends where the left arm
  // of the right cell begins, on the same rows.
  auto arm_at = [](const std::vector<Quad>& quads, auto test) {
    return *std::find_if(quads.begin(), quads.end(), test);
  };
  const Quad left_right = arm_at(left, [](const Quad& q) { return q.x1 == 9; });
  const Quad right_left = arm_at(right, [](const Quad& q) { return q.x0 == 9; });
  EXPECT_EQ(left_right.y0, right_left.y0);
  EXPECT_EQ(left_right.y1, right_left.y1);
  const Quad up = arm_at(left, [](const Quad& q) { return q.y0 == 0; });
  const Quad down = arm_at(left, [](const Quad& q) { return q.y1 == 18; });
  EXPECT_EQ(up.x0, down.x0);
  EXPECT_GE(up.y1, down.y0);
}

TEST(BoxGlyphs, DoubleLinesAndTheirCorners) {
  Mesh mesh;
  // L = 1, yc = floor((18 - 1) / 2) + 0.5 = 8.5: two light lines 2L above and below.
  const auto double_line = mesh.paint(U'═', {0, 0}, {9, 18});
  std::vector<float> centres;
  for (const Quad& q : double_line) {
    centres.push_back((q.y0 + q.y1) / 2);
    EXPECT_EQ(q.y1 - q.y0, 1);
  }
  std::sort(centres.begin(), centres.end());
  centres.erase(std::unique(centres.begin(), centres.end()), centres.end());
  EXPECT_EQ(centres, (std::vector<float>{6.5f, 10.5f}));

  // ╔: the outer strokes reach the outer edge of the other arm, the inner ones stop 1.5 L
  // short of the centre. xc = floor(4) + 0.5 = 4.5.
  const auto corner = mesh.paint(U'╔', {0, 0}, {9, 18});
  EXPECT_EQ(corner, (std::vector<Quad>{
                        {2, 6, 3, 18},  // down, outer (left) stroke from the top one's row
                        {2, 6, 9, 7},   // right, outer (upper) stroke from the left stroke
                        {6, 10, 7, 18}, // down, inner stroke
                        {6, 10, 9, 11}, // right, inner stroke
                    }));
}

TEST(BoxGlyphs, BlocksShadesQuadrantsAndBraille) {
  Mesh mesh;
  EXPECT_EQ(mesh.paint(U'█', {0.3f, 0.2f}, {9.3f, 18.2f}),
            (std::vector<Quad>{{0.3f, 0.2f, 9.3f, 18.2f}}));
  EXPECT_EQ(mesh.paint(U'▀', {0, 0}, {9, 17}), (std::vector<Quad>{{0, 0, 9, 9}}));
  EXPECT_EQ(mesh.paint(U'▂', {0, 0}, {8, 16}), (std::vector<Quad>{{0, 12, 8, 16}}));
  EXPECT_EQ(mesh.paint(U'▊', {0, 0}, {8, 16}), (std::vector<Quad>{{0, 0, 6, 16}}));
  EXPECT_EQ(mesh.paint(U'▐', {0, 0}, {8, 16}), (std::vector<Quad>{{4, 0, 8, 16}}));
  EXPECT_EQ(mesh.paint(U'▚', {0, 0}, {8, 16}), (std::vector<Quad>{{0, 0, 4, 8}, {4, 8, 8, 16}}));
  // Shades cover the exact cell in a weaker colour.
  EXPECT_EQ(mesh.paint(U'░', {0.3f, 0}, {9.3f, 18}, 1, kit::Colour{200, 100, 40, 255}),
            (std::vector<Quad>{{0.3f, 0, 9.3f, 18}}));
  EXPECT_EQ(mesh.first_colour(), IM_COL32(50, 25, 10, 64));

  EXPECT_TRUE(mesh.paint(U'\u2800', {0, 0}, {8, 16}).empty());
  const auto dots = mesh.paint(U'\u28FF', {0, 0}, {8, 16});
  // Unit 2 × 2, dots 2 points square centred on odd units.
  EXPECT_EQ(dots, (std::vector<Quad>{{1, 1, 3, 3},
                                     {1, 5, 3, 7},
                                     {1, 9, 3, 11},
                                     {1, 13, 3, 15},
                                     {5, 1, 7, 3},
                                     {5, 5, 7, 7},
                                     {5, 9, 7, 11},
                                     {5, 13, 7, 15}}));
  EXPECT_TRUE(mesh.paint(U'A', {0, 0}, {8, 16}).empty());
}

TEST(BoxGlyphs, DashesAreEvenlyCut) {
  Mesh mesh;
  // Three dashes in 9 points: segments of 3, dashes from 0.6 (snapped to 1) 2 points long.
  EXPECT_EQ(mesh.paint(U'┄', {0, 0}, {9, 18}),
            (std::vector<Quad>{{1, 8, 3, 9}, {4, 8, 6, 9}, {7, 8, 9, 9}}));
  const auto vertical = mesh.paint(U'╏', {0, 0}, {9, 16});
  ASSERT_EQ(vertical.size(), 2U);
  EXPECT_EQ(vertical[0].x1 - vertical[0].x0, 2);
}

TEST(BoxGlyphs, ARoundedCornerIsAnArcOfHalfTheSmallerSide) {
  Mesh mesh;
  mesh.list._ResetForNewFrame();
  paint_box_glyph(mesh.list, {0, 0}, {9, 18}, U'╭', kit::opaque(1, 2, 3), 1);
  // Stroked: vertices around the 11 points, all inside the cell's lower right part.
  ASSERT_GT(mesh.list.VtxBuffer.Size, 0);
  float min_x = 99;
  float max_y = 0;
  for (const ImDrawVert& v : mesh.list.VtxBuffer) {
    min_x = std::min(min_x, v.pos.x);
    max_y = std::max(max_y, v.pos.y);
  }
  EXPECT_NEAR(min_x, 4.0f, 0.01f);
  EXPECT_NEAR(max_y, 18.0f, 0.01f);
}

// Stroked with anti-aliasing as the window strokes them, whose joins are mitred: an arc that ran
// past the cell's edge and turned back drew a spike out of the cell.
TEST(BoxGlyphs, EveryRoundedCornerStaysInItsCell) {
  ImDrawListSharedData shared;
  shared.InitialFlags = ImDrawListFlags_AntiAliasedLines;
  ImDrawList list(&shared);
  struct Case {
    char32_t corner;
    float width;
    float height;
  };
  for (const Case& c :
       {Case{U'╭', 8, 17}, Case{U'╮', 8, 17}, Case{U'╯', 8, 17}, Case{U'╰', 8, 17},
        Case{U'╮', 7, 15}, Case{U'╯', 9, 18}, Case{U'╰', 16, 8}, Case{U'╮', 16, 7}}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.corner));
    SCOPED_TRACE(c.width);
    list._ResetForNewFrame();
    paint_box_glyph(list, {10, 20}, {10 + c.width, 20 + c.height}, c.corner, kit::opaque(1, 2, 3),
                    1);
    ASSERT_GT(list.VtxBuffer.Size, 0);
    // The anti-aliased fringe may lie a pixel out.
    for (const ImDrawVert& v : list.VtxBuffer) {
      EXPECT_GE(v.pos.x, 10 - 1.01f);
      EXPECT_LE(v.pos.x, 10 + c.width + 1.01f);
      EXPECT_GE(v.pos.y, 20 - 1.01f);
      EXPECT_LE(v.pos.y, 20 + c.height + 1.01f);
    }
  }
}

} // namespace
} // namespace quorvel::desktop

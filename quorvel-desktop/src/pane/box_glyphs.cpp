/*
 * Draws box drawing, block and Braille characters as geometry fitted to the terminal cell instead
 * of font glyphs, so that lines and blocks meet across cells. paint_box_glyph picks a painter by
 * code range and gives it a GlyphCell, which holds the cell in points and the size of a pixel.
 * Most shapes end up as plain quads from add_glyph_quad; diagonals and rounded corners use ImGui's
 * line functions. The quads sample the font atlas's white pixel, so that atlas must be the bound
 * texture.
 */
#include "quorvel/desktop/pane/box_glyphs.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quorvel::desktop {

namespace {

// Four arm weights per character from U+2500, highest nibble first: up, right, down, left;
// 0 none, 1 light, 2 heavy, 3 double. 0 for the characters drawn by their own rules.
constexpr std::array<std::uint16_t, 128> BOX_ARMS = {
    0x0101, 0x0202, 0x1010, 0x2020, 0x0000, 0x0000, 0x0000, 0x0000, // U+2500
    0x0000, 0x0000, 0x0000, 0x0000, 0x0110, 0x0210, 0x0120, 0x0220, // U+2508
    0x0011, 0x0012, 0x0021, 0x0022, 0x1100, 0x1200, 0x2100, 0x2200, // U+2510
    0x1001, 0x1002, 0x2001, 0x2002, 0x1110, 0x1210, 0x2110, 0x1120, // U+2518
    0x2120, 0x2210, 0x1220, 0x2220, 0x1011, 0x1012, 0x2011, 0x1021, // U+2520
    0x2021, 0x2012, 0x1022, 0x2022, 0x0111, 0x0112, 0x0211, 0x0212, // U+2528
    0x0121, 0x0122, 0x0221, 0x0222, 0x1101, 0x1102, 0x1201, 0x1202, // U+2530
    0x2101, 0x2102, 0x2201, 0x2202, 0x1111, 0x1112, 0x1211, 0x1212, // U+2538
    0x2111, 0x1121, 0x2121, 0x2112, 0x2211, 0x1122, 0x1221, 0x2212, // U+2540
    0x1222, 0x2122, 0x2221, 0x2222, 0x0000, 0x0000, 0x0000, 0x0000, // U+2548
    0x0303, 0x3030, 0x0310, 0x0130, 0x0330, 0x0013, 0x0031, 0x0033, // U+2550
    0x1300, 0x3100, 0x3300, 0x1003, 0x3001, 0x3003, 0x1310, 0x3130, // U+2558
    0x3330, 0x1013, 0x3031, 0x3033, 0x0313, 0x0131, 0x0333, 0x1303, // U+2560
    0x3101, 0x3303, 0x1313, 0x3131, 0x3333, 0x0000, 0x0000, 0x0000, // U+2568
    0x0000, 0x0000, 0x0000, 0x0000, 0x0001, 0x1000, 0x0100, 0x0010, // U+2570
    0x0002, 0x2000, 0x0200, 0x0020, 0x0201, 0x1020, 0x0102, 0x2010, // U+2578
};

constexpr int DOUBLE_ARM = 3;

// The cell's rectangle in points, with helpers that round to whole physical pixels. At 2 pixels
// per point px is 0.5, so snap(1.3) gives 1.5. Snapping is meant for distances from the cell's
// corner, as the corner itself need not lie on a pixel.
struct GlyphCell {
  float x0;
  float y0;
  float x1;
  float y1;
  float px; // one physical pixel in points
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  float snap(float v) const { return std::round(v / px) * px; }
  // Whole pixels, at least one.
  float pixels(float v) const { return std::max(std::round(v / px), 1.0f) * px; }
};

// Two triangles, 0-1-2 and 2-1-3, over the corners top left, top right, bottom left, bottom right.
// Written directly, without the soft edge ImGui may add to filled shapes, so neighbouring quads
// join without a seam.
void add_glyph_quad(ImDrawList& mesh, ImVec2 min, ImVec2 max, ImU32 colour) {
  const ImVec2 uv = mesh._Data->TexUvWhitePixel;
  mesh.PrimReserve(6, 4);
  // Read after PrimReserve, which may start a new vertex offset and reset the index, and before
  // the vertices are written, which moves it on.
  const auto first = static_cast<ImDrawIdx>(mesh._VtxCurrentIdx);
  mesh.PrimWriteVtx(ImVec2(min.x, min.y), uv, colour);
  mesh.PrimWriteVtx(ImVec2(max.x, min.y), uv, colour);
  mesh.PrimWriteVtx(ImVec2(min.x, max.y), uv, colour);
  mesh.PrimWriteVtx(ImVec2(max.x, max.y), uv, colour);
  for (const int i : {0, 1, 2, 2, 1, 3}) {
    mesh.PrimWriteIdx(static_cast<ImDrawIdx>(first + i));
  }
}

// One bar of an arm. `offset` is sideways from the cell's centre, positive towards the next
// direction clockwise. `reach` is how far from the centre the bar begins, and a negative value
// starts it beyond the centre.
struct ArmStroke {
  float offset;
  float thickness;
  float reach;
};

// Draws up to four arms, each from near the centre to the cell's edge. How an arm ends at the
// centre depends on its neighbours, so that corners are filled and double lines stay open inside.
// The outer ends use the cell's own edges, so an arm meets the one in the next cell.
void paint_arms(ImDrawList& mesh, const GlyphCell& cell, std::uint16_t entry, ImU32 colour) {
  const float line = cell.pixels(cell.w() / 8);
  // Places the line's left edge on a whole pixel from the cell's edge, then goes to its middle.
  // With a cell 8 pixels wide and a line of 1, floor(3.5) is 3 and the centre 3.5, so the line
  // fills pixel 3 exactly. The vertical centre works the same way.
  const float xc = cell.x0 + std::floor(((cell.w() - line) / 2) / cell.px) * cell.px + line / 2;
  const float yc = cell.y0 + std::floor(((cell.h() - line) / 2) / cell.px) * cell.px + line / 2;
  // Up, right, down, left.
  const std::array<int, 4> weight = {(entry >> 12) & 0xF, (entry >> 8) & 0xF, (entry >> 4) & 0xF,
                                     entry & 0xF};
  for (int direction = 0; direction < 4; ++direction) {
    const int w = weight[static_cast<std::size_t>(direction)];
    if (w == 0) {
      continue;
    }
    // Directions run clockwise, so +1 is the next one, +3 the previous and +2 the opposite.
    const int next = weight[static_cast<std::size_t>((direction + 1) % 4)];
    const int previous = weight[static_cast<std::size_t>((direction + 3) % 4)];
    const bool opposite = weight[static_cast<std::size_t>((direction + 2) % 4)] != 0;
    const bool next_double = next == DOUBLE_ARM;
    const bool previous_double = previous == DOUBLE_ARM;
    std::array<ArmStroke, 2> strokes{};
    std::size_t count = 0;
    if (w != DOUBLE_ARM) {
      float reach = 0;
      if (opposite) {
        // The opposite arm does the same, so the two overlap by a line's width at the centre and
        // leave no gap.
        reach = -line / 2;
      } else if (next_double != previous_double) {
        // A double line's bars sit 2 lines from the centre and are 1 line thick, so their outer
        // edge is at 2.5. The arm crosses both of them: in 0x0130 the right arm starts 2.5 lines
        // left of the centre and closes the top of the double arm.
        reach = -2.5f * line;
      } else if (next_double && previous_double) {
        // With double arms on both sides the arm stops at the inner edge of the nearer bar, 2 -
        // 0.5 = 1.5 lines out, and leaves the space between the bars free.
        reach = 1.5f * line;
      } else {
        // Half the neighbour's thickness, which fills the corner's outer square: a heavy neighbour
        // is 2 lines thick and needs a whole line, a light one half.
        reach = -(previous == 2 || next == 2 ? line : line / 2);
      }
      strokes[count++] = {0, w == 1 ? line : 2 * line, reach};
    } else {
      // Where a bar ends on the side without a double neighbour: it meets the opposite arm, or
      // without one runs on to the outer corner.
      const float open_reach = opposite ? -line / 2 : -2.5f * line;
      float next_reach = -line / 2;
      float previous_reach = -line / 2;
      if (next_double && previous_double) {
        next_reach = previous_reach = 1.5f * line;
      } else if (next_double) {
        // In 0x0330 the right arm's lower bar starts at 1.5 lines, the inner corner, and its upper
        // bar at -2.5, the outer one.
        next_reach = 1.5f * line;
        previous_reach = open_reach;
      } else if (previous_double) {
        previous_reach = 1.5f * line;
        next_reach = open_reach;
      }
      // The first bar lies on the side of the next direction, the second on that of the previous,
      // which is what the signs of the offsets mean in the switch below.
      strokes[count++] = {2 * line, line, next_reach};
      strokes[count++] = {-2 * line, line, previous_reach};
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto [offset, t, reach] = strokes[i];
      switch (direction) {
      case 0:
        add_glyph_quad(mesh, {xc + offset - t / 2, cell.y0}, {xc + offset + t / 2, yc - reach},
                       colour);
        break;
      case 1:
        add_glyph_quad(mesh, {xc + reach, yc + offset - t / 2}, {cell.x1, yc + offset + t / 2},
                       colour);
        break;
      case 2:
        add_glyph_quad(mesh, {xc - offset - t / 2, yc + reach}, {xc - offset + t / 2, cell.y1},
                       colour);
        break;
      default:
        add_glyph_quad(mesh, {cell.x0, yc - offset - t / 2}, {xc - reach, yc - offset + t / 2},
                       colour);
        break;
      }
    }
  }
}

// In the three dash ranges the low bit of the code means heavy and the second bit vertical, so
// U+2507 is both. Callers must pass codes from those ranges only.
void paint_dashes(ImDrawList& mesh, const GlyphCell& cell, char32_t c, int dashes, ImU32 colour) {
  const float line = cell.pixels(cell.w() / 8);
  const float t = (c & 1U) != 0 ? 2 * line : line;
  const bool vertical = (c & 2U) != 0;
  const float xc = cell.x0 + std::floor(((cell.w() - line) / 2) / cell.px) * cell.px + line / 2;
  const float yc = cell.y0 + std::floor(((cell.h() - line) / 2) / cell.px) * cell.px + line / 2;
  // Each dash has an equal share of the cell: 0.2 gap, 0.6 dash, 0.2 gap, so the rhythm carries on
  // into the next cell. At 12 pixels and 3 dashes the share is 4, the dash 2 pixels long, and the
  // starts 1, 5 and 9.
  const float s = (vertical ? cell.h() : cell.w()) / static_cast<float>(dashes);
  const float length = cell.pixels(0.6f * s);
  for (int k = 0; k < dashes; ++k) {
    const float start = cell.snap(s * static_cast<float>(k) + 0.2f * s);
    if (vertical) {
      add_glyph_quad(mesh, {xc - t / 2, cell.y0 + start}, {xc + t / 2, cell.y0 + start + length},
                     colour);
    } else {
      add_glyph_quad(mesh, {cell.x0 + start, yc - t / 2}, {cell.x0 + start + length, yc + t / 2},
                     colour);
    }
  }
}

// Draws a rounded corner as one polyline: from the top or bottom edge, round a quarter circle, to
// the side edge. Being a single stroke, it has no visible joints between straight and curved
// parts.
void paint_corner(ImDrawList& mesh, const GlyphCell& cell, char32_t c, ImU32 colour) {
  const float line = cell.pixels(cell.w() / 8);
  const float xc = cell.x0 + std::floor(((cell.w() - line) / 2) / cell.px) * cell.px + line / 2;
  const float yc = cell.y0 + std::floor(((cell.h() - line) / 2) / cell.px) * cell.px + line / 2;
  constexpr std::array<std::array<float, 2>, 4> DIRECTIONS = {{{1, 1}, {-1, 1}, {-1, -1}, {1, -1}}};
  // The signs say which way the ends go: 1, 1 is right and down. The index is in range only for
  // U+256D to U+2570.
  const auto [dx, dy] = DIRECTIONS[c - 0x256D];
  // The line's centre sits left of and above the cell's middle, so half the side can reach past
  // the left or top edge: the straight end would then turn back on the arc, and a stroked line
  // that turns back draws a spike.
  const float r = std::min({cell.w() / 2, cell.h() / 2, dx > 0 ? cell.x1 - xc : xc - cell.x0,
                            dy > 0 ? cell.y1 - yc : yc - cell.y0});
  // Room for the worst case: the start, nine arc points and the end.
  std::array<ImVec2, 11> points{};
  std::size_t count = 0;
  points[count++] = {xc, dy > 0 ? cell.y1 : cell.y0};
  for (int j = 0; j <= 8; ++j) {
    const float a = static_cast<float>(j) * std::numbers::pi_v<float> / 2 / 8;
    const ImVec2 point{xc + r * dx * (1 - std::cos(a)), yc + r * dy * (1 - std::sin(a))};
    // Repeated points are dropped, as happens when the radius takes up the whole distance to the
    // edge and the first arc point equals the start. A segment of no length has no direction for
    // the stroke.
    if (point.x != points[count - 1].x || point.y != points[count - 1].y) {
      points[count++] = point;
    }
  }
  const ImVec2 end{dx > 0 ? cell.x1 : cell.x0, yc};
  // Comparing x is enough, because the arc finishes at the height of the end point.
  if (end.x != points[count - 1].x) {
    points[count++] = end;
  }
  mesh.AddPolyline(points.data(), static_cast<int>(count), colour, ImDrawFlags_None, line);
}

// Multiplies the four channels, alpha included, rounds to nearest and clamps: 255 at 0.5 gives
// 128.
ImU32 shade_colour(kit::Colour colour, float factor) {
  auto channel = [&](std::uint8_t v) {
    return static_cast<int>(
        std::clamp(std::floor(static_cast<float>(v) * factor + 0.5f), 0.0f, 255.0f));
  };
  return IM_COL32(channel(colour.r), channel(colour.g), channel(colour.b), channel(colour.a));
}

// A quad between two corners given as fractions of the cell, snapped relative to its corner.
void add_fraction_quad(ImDrawList& mesh, const GlyphCell& cell, float fx0, float fy0, float fx1,
                       float fy1, ImU32 colour) {
  // The same fraction rounds to the same edge, so parts that share a border touch exactly. In a
  // cell 15 pixels high, 0.5 becomes 8 for both the upper and the lower half.
  add_glyph_quad(mesh, {cell.x0 + cell.snap(fx0 * cell.w()), cell.y0 + cell.snap(fy0 * cell.h())},
                 {cell.x0 + cell.snap(fx1 * cell.w()), cell.y0 + cell.snap(fy1 * cell.h())},
                 colour);
}

// Takes the unconverted colour since the shades need its channels. The last branch indexes MASKS
// and counts on the code being U+2596 to U+259F.
void paint_block(ImDrawList& mesh, const GlyphCell& cell, char32_t c, kit::Colour colour) {
  const ImU32 solid = kit::to_imgui(colour);
  if (c == 0x2580) {
    add_fraction_quad(mesh, cell, 0, 0, 1, 0.5f, solid);
  } else if (c >= 0x2581 && c <= 0x2588) {
    // Fills n eighths from the bottom: U+2584 gives 4, so the block starts halfway down, and
    // U+2588 fills the cell.
    const auto n = static_cast<float>(c - 0x2580);
    add_fraction_quad(mesh, cell, 0, 1 - n / 8, 1, 1, solid);
  } else if (c >= 0x2589 && c <= 0x258F) {
    // Here the width shrinks as the code grows: U+2589 is seven eighths wide, U+258F one eighth.
    const auto n = static_cast<float>(c - 0x2588);
    add_glyph_quad(mesh, {cell.x0, cell.y0},
                   {cell.x0 + cell.snap((1 - n / 8) * cell.w()), cell.y0 + cell.snap(cell.h())},
                   solid);
  } else if (c == 0x2590) {
    add_fraction_quad(mesh, cell, 0.5f, 0, 1, 1, solid);
  } else if (c >= 0x2591 && c <= 0x2593) {
    // The shades are a weaker colour over the whole cell, 25, 50 and 75 percent, instead of a dot
    // pattern.
    const float factor = 0.25f * static_cast<float>(c - 0x2590);
    add_glyph_quad(mesh, {cell.x0, cell.y0}, {cell.x1, cell.y1}, shade_colour(colour, factor));
  } else if (c == 0x2594) {
    add_fraction_quad(mesh, cell, 0, 0, 1, 0.125f, solid);
  } else if (c == 0x2595) {
    add_fraction_quad(mesh, cell, 0.875f, 0, 1, 1, solid);
  } else {
    // Quadrants: 1 top left, 2 top right, 4 bottom left, 8 bottom right.
    constexpr std::array<unsigned, 10> MASKS = {4, 8, 1, 13, 9, 7, 11, 2, 6, 14};
    const unsigned mask = MASKS[c - 0x2596];
    for (unsigned bit = 0; bit < 4; ++bit) {
      if ((mask & (1U << bit)) != 0) {
        // Bit 0 of the quadrant's number selects the right column, bit 1 the lower row.
        const float fx = (bit & 1U) != 0 ? 0.5f : 0;
        const float fy = (bit & 2U) != 0 ? 0.5f : 0;
        add_fraction_quad(mesh, cell, fx, fy, fx + 0.5f, fy + 0.5f, solid);
      }
    }
  }
}

// The low eight bits of the code say which dots are set, as U+2800 has none of them. Dot centres
// are given in quarters of the width and eighths of the height; dots are square, a quarter of the
// cell wide and at least one pixel.
void paint_braille(ImDrawList& mesh, const GlyphCell& cell, char32_t c, ImU32 colour) {
  constexpr std::array<std::array<float, 2>, 8> DOTS = {
      {{1, 1}, {1, 3}, {1, 5}, {3, 1}, {3, 3}, {3, 5}, {1, 7}, {3, 7}}};
  const float uw = cell.w() / 4;
  const float uh = cell.h() / 8;
  const float d = cell.pixels(uw);
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((c & (1U << bit)) == 0) {
      continue;
    }
    const auto [cx, cy] = DOTS[bit];
    const ImVec2 corner{cell.x0 + cell.snap(cx * uw - d / 2), cell.y0 + cell.snap(cy * uh - d / 2)};
    add_glyph_quad(mesh, corner, {corner.x + d, corner.y + d}, colour);
  }
}

} // namespace

bool is_box_glyph(char32_t c) {
  return (c >= 0x2500 && c <= 0x259F) || (c >= 0x2800 && c <= 0x28FF);
}

void paint_box_glyph(ImDrawList& mesh, ImVec2 min, ImVec2 max, char32_t c, kit::Colour colour,
                     float pixels_per_point) {
  // A scale of zero or less has no pixel size, and 1 / pixels_per_point below depends on it.
  if (!is_box_glyph(c) || pixels_per_point <= 0) {
    return;
  }
  const GlyphCell cell{min.x, min.y, max.x, max.y, 1 / pixels_per_point};
  const ImU32 solid = kit::to_imgui(colour);
  if (c >= 0x2800) {
    paint_braille(mesh, cell, c, solid);
  } else if (c >= 0x2580) {
    // The higher ranges are handled first, which keeps this index under the table's 128 entries.
    // An entry of 0 falls through to the branches for dashes, corners and diagonals.
    paint_block(mesh, cell, c, colour);
  } else if (const std::uint16_t entry = BOX_ARMS[c - 0x2500]; entry != 0) {
    paint_arms(mesh, cell, entry, solid);
  } else if (c >= 0x2504 && c <= 0x2507) {
    paint_dashes(mesh, cell, c, 3, solid);
  } else if (c >= 0x2508 && c <= 0x250B) {
    paint_dashes(mesh, cell, c, 4, solid);
  } else if (c >= 0x254C && c <= 0x254F) {
    paint_dashes(mesh, cell, c, 2, solid);
  } else if (c >= 0x256D && c <= 0x2570) {
    paint_corner(mesh, cell, c, solid);
  } else if (c >= 0x2571 && c <= 0x2573) {
    const float line = cell.pixels(cell.w() / 8);
    // U+2573 is the cross: it passes this test and the next one, so both diagonals are drawn.
    if (c != 0x2572) {
      mesh.AddLine({cell.x1, cell.y0}, {cell.x0, cell.y1}, solid, line);
    }
    if (c != 0x2571) {
      mesh.AddLine({cell.x0, cell.y0}, {cell.x1, cell.y1}, solid, line);
    }
  }
}

} // namespace quorvel::desktop

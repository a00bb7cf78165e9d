#include "quorvel/desktop/pane/cell_painter.h"

#include "quorvel/desktop/pane/glyph_cache.h"
#include "quorvel/desktop/testing/draw_canvas.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using kit::Colour;
using kit::opaque;

struct Box {
  float x0;
  float y0;
  float x1;
  float y1;
  friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "(" << box.x0 << ", " << box.y0 << ")-(" << box.x1 << ", " << box.y1 << ")";
}

// The canvas read back in the order its indices paint.
struct Canvas : testing::DrawCanvas {
  CellMetrics metrics(float pixels_per_point = 1) const {
    return terminal_cell_metrics({font, font}, 13, pixels_per_point);
  }

  void paint(const TerminalScreen& screen, const CursorStyle& cursor,
             std::optional<CellMetrics> cell = std::nullopt, float pixels_per_point = 1,
             ImVec2 origin = {10, 20}) {
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    paint_screen({list, {font, font}, pixels_per_point}, origin,
                 cell.value_or(metrics(pixels_per_point)), screen, cursor);
  }

  // Every vertex in painting order, once per index that uses it.
  std::vector<ImDrawVert> painted() const {
    std::vector<ImDrawVert> out;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        out.push_back(list.VtxBuffer[static_cast<int>(
            cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])]);
      }
    }
    return out;
  }

  bool is_solid(const ImDrawVert& v) const {
    return v.uv.x == atlas.TexUvWhitePixel.x && v.uv.y == atlas.TexUvWhitePixel.y;
  }

  // Bounds of what was painted in `colour`: filled shapes or glyphs.
  std::optional<Box> bounds(Colour colour, bool solid) const {
    std::optional<Box> box;
    for (const ImDrawVert& v : painted()) {
      if (v.col != kit::to_imgui(colour) || is_solid(v) != solid) {
        continue;
      }
      if (!box) {
        box = Box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
      }
      box->x0 = std::min(box->x0, v.pos.x);
      box->y0 = std::min(box->y0, v.pos.y);
      box->x1 = std::max(box->x1, v.pos.x);
      box->y1 = std::max(box->y1, v.pos.y);
    }
    return box;
  }

  // The glyphs painted in `colour`, each as the box of its four vertices, in painting order.
  std::vector<Box> glyphs(Colour colour) const {
    // Filled shapes have any number of vertices, a glyph four.
    std::vector<Box> out;
    int q = 0;
    while (q + 3 < list.VtxBuffer.Size) {
      const ImDrawVert& v = list.VtxBuffer[q];
      if (v.col != kit::to_imgui(colour) || is_solid(v)) {
        ++q;
        continue;
      }
      Box box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
      for (int i = q; i < q + 4; ++i) {
        const ImVec2 p = list.VtxBuffer[i].pos;
        box = {std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x),
               std::max(box.y1, p.y)};
      }
      out.push_back(box);
      q += 4;
    }
    return out;
  }

  // Where the first and the last vertex that `match` is painted, in painting order.
  std::pair<int, int> painting_span(const std::function<bool(const ImDrawVert&)>& match) const {
    const auto vertices = painted();
    int first = -1;
    int last = -1;
    for (int i = 0; i < static_cast<int>(vertices.size()); ++i) {
      if (match(vertices[static_cast<std::size_t>(i)])) {
        if (first < 0) {
          first = i;
        }
        last = i;
      }
    }
    return {first, last};
  }
};

TerminalScreen screen_with(std::uint16_t rows, std::uint16_t cols, std::string_view bytes) {
  TerminalScreen screen(rows, cols, 100);
  screen.process(bytes);
  return screen;
}

constexpr Colour CURSOR = opaque(94, 224, 192);

TEST(CellStyle, ColoursAndAttributesResolveToWhatIsPainted) {
  auto style = [](TerminalColor fg, TerminalColor bg, std::uint8_t attributes) {
    return CellStyle{fg, bg, attributes};
  };
  const TerminalColor none;
  const auto pal = TerminalColor::palette;
  struct Case {
    const char* name;
    CellStyle style;
    Colour foreground;
    Colour background;
  };
  const Case cases[] = {
      {"plain", style(none, none, 0), opaque(217, 222, 232), opaque(13, 15, 20)},
      {"bold red is bright red", style(pal(1), none, ATTRIBUTE_BOLD), opaque(255, 147, 154),
       opaque(13, 15, 20)},
      {"bold default stays", style(none, none, ATTRIBUTE_BOLD), opaque(217, 222, 232),
       opaque(13, 15, 20)},
      {"bold bright stays", style(pal(9), none, ATTRIBUTE_BOLD), opaque(255, 147, 154),
       opaque(13, 15, 20)},
      {"bold leaves the background", style(none, pal(1), ATTRIBUTE_BOLD), opaque(217, 222, 232),
       opaque(240, 113, 122)},
      {"inverse", style(none, none, ATTRIBUTE_INVERSE), opaque(13, 15, 20), opaque(217, 222, 232)},
      {"dim", style(none, none, ATTRIBUTE_DIM), opaque(139, 143, 151), opaque(13, 15, 20)},
      {"dim after inverse", style(none, none, ATTRIBUTE_DIM | ATTRIBUTE_INVERSE),
       opaque(91, 94, 101), opaque(217, 222, 232)},
      {"cube black", style(pal(16), none, 0), opaque(0, 0, 0), opaque(13, 15, 20)},
      {"cube blue step", style(pal(17), pal(52), 0), opaque(0, 0, 95), opaque(95, 0, 0)},
      {"cube mixed", style(pal(16 + 36 * 1 + 6 * 2 + 3), none, 0), opaque(95, 135, 175),
       opaque(13, 15, 20)},
      {"cube white", style(pal(231), none, 0), opaque(255, 255, 255), opaque(13, 15, 20)},
      {"first grey", style(pal(232), none, 0), opaque(8, 8, 8), opaque(13, 15, 20)},
      {"last grey", style(pal(255), none, 0), opaque(238, 238, 238), opaque(13, 15, 20)},
      {"rgb as given", style(TerminalColor::rgb(1, 2, 3), TerminalColor::rgb(250, 128, 0), 0),
       opaque(1, 2, 3), opaque(250, 128, 0)},
  };
  for (const Case& c : cases) {
    const PaintedStyle painted = cell_style(c.style);
    EXPECT_EQ(painted.foreground, c.foreground)
        << c.name << " " << kit::to_string(painted.foreground);
    EXPECT_EQ(painted.background, c.background)
        << c.name << " " << kit::to_string(painted.background);
  }
  const PaintedStyle flags =
      cell_style(style(none, none, ATTRIBUTE_BOLD | ATTRIBUTE_ITALIC | ATTRIBUTE_UNDERLINE));
  EXPECT_TRUE(flags.bold && flags.italic && flags.underline);
  EXPECT_FALSE(cell_style(style(none, none, ATTRIBUTE_INVERSE)).bold);
}

TEST(CellMetrics, CellsAreWholePixelsAndBothFacesAdvanceOneCell) {
  struct Case {
    float regular;
    float bold;
    float row;
    float pixels_per_point;
    CellMetrics expected;
  };
  const Case cases[] = {
      // 2 pixels a point: 16.5 pixels round to 17.
      {8.25f, 8.5f, 16, 2, {8.5f, 17, 0.25f, 0, 16, 0.5f}},
      {7, 7, 13, 1, {7, 14, 0, 0, 13, 1}},
      {7.4f, 7.6f, 13, 1, {7, 14, -0.4f, -0.6f, 13, 1}},
      // Never narrower than a pixel.
      {0.2f, 0.2f, 4, 1, {1, 5, 0.8f, 0.8f, 4, 1}},
  };
  for (const Case& c : cases) {
    const CellMetrics got = cell_metrics_for(c.regular, c.bold, c.row, c.row, c.pixels_per_point);
    EXPECT_FLOAT_EQ(got.cell_width, c.expected.cell_width) << c.regular;
    EXPECT_FLOAT_EQ(got.cell_height, c.expected.cell_height) << c.regular;
    EXPECT_NEAR(got.spacing_regular, c.expected.spacing_regular, 1e-5) << c.regular;
    EXPECT_NEAR(got.spacing_bold, c.expected.spacing_bold, 1e-5) << c.regular;
    EXPECT_FLOAT_EQ(got.font_size, c.expected.font_size) << c.regular;
    EXPECT_FLOAT_EQ(got.text_offset_y, c.expected.text_offset_y) << c.regular;
  }
  // Measured on a face: ImGui's font advances 7 pixels at 13 and twice that at 26.
  Canvas canvas;
  EXPECT_FLOAT_EQ(canvas.metrics().cell_width, 7);
  EXPECT_FLOAT_EQ(terminal_cell_metrics({canvas.font, nullptr}, 26, 1).cell_width, 14);
}

TEST(CellPainter, BackgroundsLieUnderTheTextAndDefaultCellsAddNothing) {
  Canvas canvas;
  const auto screen = screen_with(2, 8, "\x1b[41mab\x1b[0m cd\x1b[44m\r\n\x1b[2K");
  canvas.paint(screen, cursor_style::Hidden{});
  const CellMetrics m = canvas.metrics();
  // Row 0: "ab" on red; row 1 erased in blue, whole.
  EXPECT_EQ(canvas.bounds(opaque(240, 113, 122), true), (Box{10, 20, 10 + 2 * m.cell_width, 34}));
  EXPECT_EQ(canvas.bounds(opaque(100, 169, 242), true), (Box{10, 34, 10 + 8 * m.cell_width, 48}));
  // Nothing else is filled: the default background is left to the pane.
  EXPECT_EQ(canvas.bounds(TERMINAL_BACKGROUND, true), std::nullopt);
  const auto text = canvas.painting_span(
      [&](const ImDrawVert& v) { return v.col == kit::to_imgui(TERMINAL_FOREGROUND); });
  const auto fills = canvas.painting_span([&](const ImDrawVert& v) {
    return v.col != kit::to_imgui(TERMINAL_FOREGROUND) && canvas.is_solid(v);
  });
  ASSERT_GE(text.first, 0);
  EXPECT_LT(fills.second, text.first);
  // Four glyphs: a, b, c, d; the blank between them draws none.
  EXPECT_EQ(canvas.glyphs(TERMINAL_FOREGROUND).size(), 4U);
}

TEST(CellPainter, EachCharacterStartsAtItsOwnCellWhateverTheFaceAdvances) {
  Canvas canvas;
  const auto screen = screen_with(1, 10, "MMMM \x1b[1mMM");
  // Cells of 9 points for a face that advances 7.
  const CellMetrics wide = cell_metrics_for(7, 7, 13, 13, 1);
  CellMetrics cell = wide;
  cell.cell_width = 9;
  canvas.paint(screen, cursor_style::Hidden{}, cell, 1, {0, 0});
  const auto glyphs = canvas.glyphs(TERMINAL_FOREGROUND);
  ASSERT_EQ(glyphs.size(), 6U);
  const float left = glyphs[0].x0;
  const int columns[] = {0, 1, 2, 3, 5, 6};
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    EXPECT_FLOAT_EQ(glyphs[i].x0 - left, static_cast<float>(columns[i]) * 9) << i;
    EXPECT_EQ(glyphs[i].y0, glyphs[0].y0) << i;
  }
  // The text line sits `text_offset_y` below the cell's top.
  EXPECT_FLOAT_EQ(glyphs[0].y0, wide.text_offset_y + canvas.font->FindGlyph('M')->Y0);
}

TEST(CellPainter, UnderlinesAndItalicsAreDrawnOverAndInTheirCells) {
  for (float pixels_per_point : {1.0f, 2.0f}) {
    Canvas canvas;
    const auto screen = screen_with(1, 6, "a\x1b[4;31mbc\x1b[0md");
    const CellMetrics m = canvas.metrics(pixels_per_point);
    canvas.paint(screen, cursor_style::Hidden{}, m, pixels_per_point, {0, 0});
    const float px = 1 / pixels_per_point;
    // One physical pixel, one pixel above the bottom, under exactly the two underlined cells.
    const Colour red = opaque(240, 113, 122);
    EXPECT_EQ(canvas.bounds(red, true),
              (Box{m.cell_width, m.cell_height - 2 * px, 3 * m.cell_width, m.cell_height - px}))
        << pixels_per_point;
    const auto glyph = canvas.painting_span(
        [&](const ImDrawVert& v) { return v.col == kit::to_imgui(red) && !canvas.is_solid(v); });
    const auto line = canvas.painting_span(
        [&](const ImDrawVert& v) { return v.col == kit::to_imgui(red) && canvas.is_solid(v); });
    EXPECT_GT(line.first, glyph.second);
  }
  // Italic leans the glyph: its top lies further right than its bottom.
  Canvas canvas;
  canvas.paint(screen_with(1, 4, "\x1b[3ml"), cursor_style::Hidden{}, std::nullopt, 1, {0, 0});
  ASSERT_EQ(canvas.list.VtxBuffer.Size, 4);
  const auto& v = canvas.list.VtxBuffer;
  // ImGui's glyph quads go top-left, top-right, bottom-right, bottom-left.
  EXPECT_GT(v[0].pos.x - v[3].pos.x, 1.0f);
  EXPECT_FLOAT_EQ(v[1].pos.x - v[2].pos.x, v[0].pos.x - v[3].pos.x);
}

TEST(CellPainter, BoxDrawingFillsItsCellsWithoutGapsAndUsesNoGlyph) {
  Canvas canvas;
  const auto screen = screen_with(1, 6, "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x96\x88");
  canvas.paint(screen, cursor_style::Hidden{}, std::nullopt, 1, {0, 0});
  const CellMetrics m = canvas.metrics();
  EXPECT_TRUE(canvas.glyphs(TERMINAL_FOREGROUND).empty());
  // The horizontal lines join edge to edge; the full block fills its cell.
  std::vector<Box> quads;
  for (int q = 0; q + 3 < canvas.list.VtxBuffer.Size; q += 4) {
    const auto& v = canvas.list.VtxBuffer;
    quads.push_back({v[q].pos.x, v[q].pos.y, v[q + 3].pos.x, v[q + 3].pos.y});
  }
  std::sort(quads.begin(), quads.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
  float reached = 0;
  for (const Box& quad : quads) {
    EXPECT_LE(quad.x0, reached);
    reached = std::max(reached, quad.x1);
  }
  EXPECT_EQ(reached, 4 * m.cell_width);
  EXPECT_EQ(canvas.bounds(TERMINAL_FOREGROUND, true), (Box{0, 0, 4 * m.cell_width, m.cell_height}));
}

TEST(CellPainter, WideAndOtherCharactersAreCentredAndShrunkToTheirCells) {
  Canvas canvas;
  // A wide character (ImGui's font draws its fallback for it) takes two cells and the next
  // character starts after them.
  const auto screen = screen_with(1, 6,
                                  "\xe4\xb8\xad"
                                  "x");
  canvas.paint(screen, cursor_style::Hidden{}, std::nullopt, 1, {0, 0});
  const CellMetrics m = canvas.metrics();
  const auto glyphs = canvas.glyphs(TERMINAL_FOREGROUND);
  ASSERT_EQ(glyphs.size(), 2U);
  const float advance = canvas.font->FindGlyph(U'\x4e2d')->AdvanceX;
  const float left = (2 * m.cell_width - advance) / 2;
  // ImGui puts text on whole pixels.
  EXPECT_NEAR(glyphs[0].x0, left + canvas.font->FindGlyph(U'\x4e2d')->X0, 1.0);
  EXPECT_GE(glyphs[1].x0, 2 * m.cell_width);
  EXPECT_LT(glyphs[1].x0, 3 * m.cell_width);

  // A character wider than 1.1 cells is drawn smaller, inside its cell.
  CellMetrics narrow = cell_metrics_for(7, 7, 13, 13, 1);
  narrow.cell_width = 3;
  canvas.paint(screen_with(1, 4, "\xc3\xa9"), cursor_style::Hidden{}, narrow, 1, {0, 0});
  const auto shrunk = canvas.glyphs(TERMINAL_FOREGROUND);
  ASSERT_EQ(shrunk.size(), 1U);
  EXPECT_GE(shrunk[0].x0, 0);
  EXPECT_LE(shrunk[0].x1, 3.0f + 1e-4f);
  EXPECT_LT(shrunk[0].y1 - shrunk[0].y0, 13.0f * 3 / 7 + 1e-3f);
}

TEST(CellPainter, TheCursorTakesItsShapeAndStyle) {
  struct Case {
    const char* name;
    std::string bytes;
    CursorStyle style;
    float cell_width;
    // The cursor colour's fill, or none.
    std::optional<Box> fill;
    bool outline = false;
  };
  // The cursor stands at row 1, column 2 of a 3 × 6 screen, cells 8 × 14 at the origin.
  const std::string at = "\r\nab";
  const Case cases[] = {
      {"block", at, cursor_style::Focused{CURSOR}, 8, Box{16, 14, 24, 28}},
      {"underline", at + "\x1b[4 q", cursor_style::Focused{CURSOR}, 8, Box{16, 26, 24, 28}},
      {"underline 3", at + "\x1b[3 q", cursor_style::Focused{CURSOR}, 8, Box{16, 26, 24, 28}},
      {"bar", at + "\x1b[6 q", cursor_style::Focused{CURSOR}, 8, Box{16, 14, 18, 28}},
      {"thin bar", at + "\x1b[5 q", cursor_style::Focused{CURSOR}, 7, Box{14, 14, 15, 28}},
      {"block 2", at + "\x1b[2 q", cursor_style::Focused{CURSOR}, 8, Box{16, 14, 24, 28}},
      {"wide", at + "\xe4\xb8\xad\x1b[2D", cursor_style::Focused{CURSOR}, 8, Box{16, 14, 32, 28}},
      {"past the last column", "\r\nabcdef", cursor_style::Focused{CURSOR}, 8, Box{40, 14, 48, 28}},
      {"unfocused", at, cursor_style::Unfocused{}, 8, std::nullopt, true},
      {"hidden", at, cursor_style::Hidden{}, 8, std::nullopt},
      {"hidden by the program", at + "\x1b[?25l", cursor_style::Focused{CURSOR}, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    Canvas canvas;
    CellMetrics cell = cell_metrics_for(c.cell_width, c.cell_width, 13, 13, 1);
    const auto screen = screen_with(3, 6, c.bytes);
    canvas.paint(screen, c.style, cell, 1, {0, 0});
    EXPECT_EQ(canvas.bounds(CURSOR, true), c.fill) << c.name;
    EXPECT_EQ(canvas.bounds(UNFOCUSED_CURSOR, true).has_value(), c.outline) << c.name;
  }

  // The block paints its cell's character again, in the background colour, over itself.
  Canvas canvas;
  const auto screen = screen_with(2, 6, "abc\x1b[2D");
  canvas.paint(screen, cursor_style::Focused{CURSOR}, std::nullopt, 1, {0, 0});
  const auto again = canvas.glyphs(TERMINAL_BACKGROUND);
  ASSERT_EQ(again.size(), 1U);
  const auto text = canvas.glyphs(TERMINAL_FOREGROUND);
  ASSERT_EQ(text.size(), 3U);
  EXPECT_EQ(again[0], text[1]);
  const auto block =
      canvas.painting_span([&](const ImDrawVert& v) { return v.col == kit::to_imgui(CURSOR); });
  const auto over = canvas.painting_span(
      [&](const ImDrawVert& v) { return v.col == kit::to_imgui(TERMINAL_BACKGROUND); });
  EXPECT_GT(over.first, block.second);
}

TEST(CellPainter, ScrolledBackTheViewShowsOlderLinesAndNoCursor) {
  Canvas canvas;
  auto screen = screen_with(2, 6, "\x1b[31mold\x1b[0m\r\none\r\ntwo");
  screen.set_scrollback_offset(1);
  canvas.paint(screen, cursor_style::Focused{CURSOR}, std::nullopt, 1, {0, 0});
  const CellMetrics m = canvas.metrics();
  const auto old = canvas.bounds(opaque(240, 113, 122), false);
  ASSERT_TRUE(old.has_value());
  EXPECT_LT(old->y1, m.cell_height);
  EXPECT_EQ(canvas.glyphs(TERMINAL_FOREGROUND).size(), 3U); // "one" on the second row
  // The cursor's row, "two", is below the view.
  EXPECT_EQ(canvas.bounds(CURSOR, true), std::nullopt);
}

TEST(CellPainter, AHighlightFillsTheCellsOfItsRangeInTheView) {
  const Colour tint = kit::opaque(1, 2, 3);
  struct Case {
    const char* name;
    Selection range;
    std::size_t offset;
    std::vector<Box> rects;
  };
  // A 3 × 6 screen with two lines of scrollback; cells 7 × 14.
  const Case cases[] = {
      {"over two rows, ends either way", {{1, 1}, {0, 3}}, 0, {{21, 0, 42, 14}, {0, 14, 14, 28}}},
      {"one cell", {{2, 5}, {2, 5}}, 0, {{35, 28, 42, 42}}},
      {"past the last column", {{0, 4}, {1, 200}}, 0, {{28, 0, 42, 14}, {0, 14, 42, 28}}},
      {"from the scrollback", {{-2, 0}, {0, 1}}, 0, {{0, 0, 14, 14}}},
      {"scrolled back", {{-2, 2}, {0, 1}}, 2, {{14, 0, 42, 14}, {0, 14, 42, 28}, {0, 28, 14, 42}}},
      {"ends below the view", {{0, 0}, {2, 3}}, 2, {{0, 28, 42, 42}}},
  };
  for (const Case& c : cases) {
    Canvas canvas;
    auto screen = screen_with(3, 6, "1\r\n2\r\n3\r\n4\r\n5");
    screen.set_scrollback_offset(c.offset);
    canvas.list._ResetForNewFrame();
    canvas.list.PushClipRectFullScreen();
    paint_range_highlight(canvas.list, {0, 0}, 7, 14, c.range, screen, tint);
    std::vector<Box> rects;
    for (int q = 0; q + 3 < canvas.list.VtxBuffer.Size; q += 4) {
      const auto& v = canvas.list.VtxBuffer;
      EXPECT_EQ(v[q].col, kit::to_imgui(tint));
      rects.push_back({v[q].pos.x, v[q].pos.y, v[q + 2].pos.x, v[q + 2].pos.y});
    }
    EXPECT_EQ(rects, c.rects) << c.name;
  }
}

TEST(CellPainter, TextFromTheGlyphCacheIsDrawnUnderItsTextureOnWholePixels) {
  for (float pixels_per_point : {1.0f, 2.0f}) {
    Canvas canvas;
    GlyphCache cache(debian_terminal_faces(), 14 * pixels_per_point, system_face_for, 512);
    const CellMetrics m = terminal_cell_metrics(cache, pixels_per_point);
    // DejaVu Sans Mono advances 0.602 of its size: 8.43 points at 14.
    EXPECT_FLOAT_EQ(m.cell_width, std::round(8.43f * pixels_per_point) / pixels_per_point);
    EXPECT_FLOAT_EQ(m.font_size, 14);
    const auto glyph_texture = reinterpret_cast<ImTextureID>(99); // NOLINT: any id
    const auto screen =
        screen_with(2, 8, "\x1b[41mAA\x1b[0;1mA\x1b[0;3mA\r\n\xe4\xb8\xad\xf0\x9f\x98\x80");
    canvas.list._ResetForNewFrame();
    canvas.list.PushClipRectFullScreen();
    paint_screen({canvas.list, {canvas.font, canvas.font}, pixels_per_point, &cache, glyph_texture},
                 {0, 0}, m, screen, cursor_style::Hidden{});
    // Every glyph vertex is painted by a command of the glyph texture, every filled one by the
    // atlas's.
    for (const ImDrawCmd& cmd : canvas.list.CmdBuffer) {
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = canvas.list.VtxBuffer[static_cast<int>(
            cmd.VtxOffset + canvas.list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
        EXPECT_EQ(cmd.TextureId, canvas.is_solid(v) ? canvas.atlas.TexID : glyph_texture);
      }
    }
    const auto glyphs = canvas.glyphs(TERMINAL_FOREGROUND);
    ASSERT_EQ(glyphs.size(), 5U) << pixels_per_point; // four A and the CJK character
    const CachedGlyph a = cache.glyph(U'A', GlyphFace::Regular);
    for (int i = 0; i < 2; ++i) {
      // One cell each, left edges on whole pixels.
      const float left = glyphs[static_cast<std::size_t>(i)].x0;
      EXPECT_FLOAT_EQ(left,
                      (std::round(static_cast<float>(i) * m.cell_width * pixels_per_point) + a.x0) /
                          pixels_per_point);
    }
    // Bold and italic come from their own faces: other places in the texture.
    std::vector<float> uvs;
    for (int q = 0; q < canvas.list.VtxBuffer.Size; ++q) {
      const ImDrawVert& v = canvas.list.VtxBuffer[q];
      if (v.col == kit::to_imgui(TERMINAL_FOREGROUND) && !canvas.is_solid(v)) {
        uvs.push_back(v.uv.x + v.uv.y * 10);
        q += 3;
      }
    }
    ASSERT_EQ(uvs.size(), 5U);
    const auto uv_of = [&](std::size_t glyph) {
      return uvs[glyph];
    };
    EXPECT_EQ(uv_of(0), uv_of(1));
    EXPECT_NE(uv_of(2), uv_of(0));
    EXPECT_NE(uv_of(3), uv_of(0));
    EXPECT_NE(uv_of(3), uv_of(2));
    // The wide character is centred in its two cells.
    const Box& wide = glyphs[4];
    EXPECT_NEAR((wide.x0 + wide.x1) / 2, m.cell_width, 1.5f);
    EXPECT_GE(wide.y0, m.cell_height);
    EXPECT_LE(wide.y1, 2 * m.cell_height + 1);
    // The emoji keeps its own colours, in the two cells after it.
    const auto emoji = canvas.bounds(opaque(255, 255, 255), false);
    ASSERT_TRUE(emoji.has_value());
    EXPECT_GE(emoji->x0, 2 * m.cell_width - 1);
    EXPECT_LE(emoji->x1, 4 * m.cell_width + 1);
    // The red background is still there, under the text.
    EXPECT_EQ(canvas.bounds(opaque(240, 113, 122), true),
              (Box{0, 0, 2 * m.cell_width, m.cell_height}));
  }
}

// A mark joins its base's cell: it is drawn over the base, which keeps its size, as a base
// without a mark has it.
TEST(CellPainter, AMarkFromTheGlyphCacheLiesOverItsBaseWhichKeepsItsSize) {
  Canvas canvas;
  GlyphCache cache(debian_terminal_faces(), 14, system_face_for, 512);
  const CellMetrics m = terminal_cell_metrics(cache, 1);
  for (const char* marked : {"e\xcc\x81", "a\xcc\xa4", "o\xcc\x88\xcc\x81"}) {
    SCOPED_TRACE(marked);
    const auto screen = screen_with(1, 4, std::string(marked) + " " + marked[0]);
    canvas.list._ResetForNewFrame();
    canvas.list.PushClipRectFullScreen();
    paint_screen({canvas.list,
                  {canvas.font, canvas.font},
                  1,
                  &cache,
                  reinterpret_cast<ImTextureID>(99)}, // NOLINT: any id
                 {0, 0}, m, screen, cursor_style::Hidden{});
    std::vector<Box> first_cell;
    std::optional<Box> plain;
    for (const Box& glyph : canvas.glyphs(TERMINAL_FOREGROUND)) {
      if (glyph.x0 >= 2 * m.cell_width - 2) {
        plain = glyph;
      } else {
        first_cell.push_back(glyph);
      }
    }
    ASSERT_TRUE(plain.has_value());
    ASSERT_GE(first_cell.size(), 2U);
    // The base is the glyph as tall as the plain one; the marks lie over its middle.
    const auto base = std::find_if(first_cell.begin(), first_cell.end(), [&](const Box& glyph) {
      return std::abs((glyph.y1 - glyph.y0) - (plain->y1 - plain->y0)) < 0.01f &&
             std::abs((glyph.x1 - glyph.x0) - (plain->x1 - plain->x0)) < 0.01f;
    });
    ASSERT_NE(base, first_cell.end()) << "the base was shrunk";
    const float middle = (base->x0 + base->x1) / 2;
    for (const Box& glyph : first_cell) {
      EXPECT_NEAR((glyph.x0 + glyph.x1) / 2, middle, 1.5f);
      EXPECT_GE(glyph.x0, -1);
      EXPECT_LE(glyph.x1, m.cell_width + 1);
    }
  }
}

// Under a block cursor the cell's character is painted again in the background's colour; a box
// or block character is geometry of the atlas's white pixel there as everywhere, which the glyph
// texture does not have.
TEST(CellPainter, ABoxCharacterUnderTheCursorIsGeometryOfTheAtlas) {
  Canvas canvas;
  GlyphCache cache(debian_terminal_faces(), 14, system_face_for, 512);
  const CellMetrics m = terminal_cell_metrics(cache, 1);
  const auto glyph_texture = reinterpret_cast<ImTextureID>(99); // NOLINT: any id
  for (const char* cell : {"\xe2\x94\x80", "\xe2\x96\x88", "\xe2\xa3\xbf", "A"}) {
    SCOPED_TRACE(cell);
    const auto screen = screen_with(1, 4, std::string(cell) + "\x1b[1;1H");
    canvas.list._ResetForNewFrame();
    canvas.list.PushClipRectFullScreen();
    paint_screen({canvas.list, {canvas.font, canvas.font}, 1, &cache, glyph_texture}, {0, 0}, m,
                 screen, cursor_style::Focused{CURSOR});
    bool background_coloured = false;
    for (const ImDrawCmd& cmd : canvas.list.CmdBuffer) {
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = canvas.list.VtxBuffer[static_cast<int>(
            cmd.VtxOffset + canvas.list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
        EXPECT_EQ(cmd.TextureId, canvas.is_solid(v) ? canvas.atlas.TexID : glyph_texture);
        background_coloured = background_coloured || v.col == kit::to_imgui(TERMINAL_BACKGROUND);
      }
    }
    EXPECT_TRUE(background_coloured) << "the character is painted over the cursor";
  }
}

} // namespace
} // namespace quorvel::desktop

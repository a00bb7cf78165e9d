/*
 * Paints a terminal screen into an ImGui draw list and works out the cell size it needs.
 * paint_screen cuts rows into runs of equally painted cells, resolves their style with cell_style
 * and sends the text to the glyph cache or to ImGui fonts. Backgrounds, text and overlays go to
 * separate channels that are merged before the cursor is drawn on top. The glyph cache works in
 * physical pixels and ImGui in points, so lengths are converted by pixels_per_point on the way.
 * paint_range_highlight is a separate pass over the same grid.
 */
#include "quorvel/desktop/pane/cell_painter.h"

#include "quorvel/desktop/pane/box_glyphs.h"
#include "quorvel/desktop/pane/glyph_cache.h"

#include "quorvel/base/code_points.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace {

// The first eight are the normal colours and the next eight their bright forms in the same order;
// cell_style relies on this when it adds 8 for bold.
constexpr std::array<kit::Colour, 16> TERMINAL_PALETTE = {
    kit::opaque(43, 49, 63),    kit::opaque(240, 113, 122), kit::opaque(123, 216, 143),
    kit::opaque(232, 184, 102), kit::opaque(100, 169, 242), kit::opaque(199, 146, 234),
    kit::opaque(79, 201, 196),  kit::opaque(195, 202, 214), kit::opaque(111, 122, 143),
    kit::opaque(255, 147, 154), kit::opaque(157, 236, 174), kit::opaque(251, 211, 141),
    kit::opaque(140, 196, 255), kit::opaque(221, 179, 248), kit::opaque(127, 230, 224),
    kit::opaque(255, 255, 255)};

// How far italic text leans: x moves this much per point of height.
constexpr float ITALIC_SLANT = 0.2f;
// Text that is not plain ASCII may overhang its cells by this much before it is shrunk.
constexpr float OVERHANG_ALLOWED = 1.1f;
// Both corners of the cursor's block and outline.
constexpr float CURSOR_ROUNDING = 1.0f;

// Levels 0 to 5 become 0, 95, 135, 175, 215 and 255; the first step is larger than the rest.
std::uint8_t cube_level(int level) {
  return static_cast<std::uint8_t>(level == 0 ? 0 : 55 + 40 * level);
}

float round_half_away(float value) {
  return std::round(value);
}

// The advance of `font` at `size` points, or none when it has no glyph of its own for "M".
float face_advance(const ImFont* font, float size) {
  // Without a usable font or its own "M" the width is taken as 0.6 of the size, 6 points at size
  // 10, so cells still get a sensible width. The test also keeps the division below from dividing
  // by zero.
  if (font == nullptr || font->FontSize <= 0) {
    return 0.6f * size;
  }
  const ImFontGlyph* glyph = font->FindGlyphNoFallback('M');
  if (glyph == nullptr) {
    return 0.6f * size;
  }
  return glyph->AdvanceX * size / font->FontSize;
}

// Tells which cells may share a run, one character each. An empty cell with code 0 counts as well
// and is turned into a space.
bool is_plain_ascii(const Cell& cell) {
  return cell.marks == 0 && cell.code < 0x80 && cell.continuation == 0;
}

// Leans the vertices from `first` on to the right around the middle of the line at `middle_y`.
void slant(ImDrawList& list, int first, float middle_y) {
  for (int i = first; i < list.VtxBuffer.Size; ++i) {
    ImDrawVert& vertex = list.VtxBuffer[i];
    // A vertex 10 points above the middle moves 2 to the right, one as far below moves 2 to the
    // left.
    vertex.pos.x += (middle_y - vertex.pos.y) * ITALIC_SLANT;
  }
}

// What the run painters share. It holds references and pointers into the caller's objects and must
// not outlive them. A null `splitter` means drawing straight into the list; null `glyphs` means
// ImGui fonts instead of the cache.
struct RunPaint {
  ImDrawList& list;
  ImDrawListSplitter* splitter = nullptr;
  const TerminalFaces& faces;
  const CellMetrics& metrics;
  float pixels_per_point = 1;
  GlyphCache* glyphs = nullptr;
  ImTextureID glyph_texture{};
  ImTextureID ui_texture{};
};

// The channels of one painted screen: backgrounds under the text, underlines and geometric
// glyphs over it.
enum class Layer : int { Backgrounds = 0, Text = 1, Overlay = 2 };
// The number of channels to split into; it has to cover the highest Layer value.
constexpr int LAYER_COUNT = 3;

// Replaces the top of the texture stack, so a texture must have been pushed before, as
// paint_screen does. Cached glyphs live in their own texture, while rectangles and box characters
// need the atlas. The channel is switched first so that the texture change lands in the new
// channel.
void use_layer(const RunPaint& paint, Layer layer) {
  if (paint.splitter == nullptr) {
    return;
  }
  paint.splitter->SetCurrentChannel(&paint.list, static_cast<int>(layer));
  if (paint.glyphs != nullptr) {
    paint.list.PopTextureID();
    paint.list.PushTextureID(layer == Layer::Text ? paint.glyph_texture : paint.ui_texture);
  }
}

GlyphFace glyph_face(const PaintedStyle& style) {
  if (style.bold) {
    return style.italic ? GlyphFace::BoldItalic : GlyphFace::Bold;
  }
  return style.italic ? GlyphFace::Italic : GlyphFace::Regular;
}

// One glyph of the cache with its pen at `pen_x` on the baseline `baseline` (pixels), its box
// scaled by `scale`.
void add_cached_glyph(const RunPaint& paint, const CachedGlyph& glyph, float pen_x, float baseline,
                      float scale, kit::Colour colour) {
  if (glyph.empty) {
    return;
  }
  // The pen, baseline and glyph box are in pixels; dividing by p gives the list's points.
  const float p = paint.pixels_per_point;
  const ImVec2 min{(pen_x + glyph.x0 * scale) / p, (baseline + glyph.y0 * scale) / p};
  const ImVec2 max{(pen_x + glyph.x1 * scale) / p, (baseline + glyph.y1 * scale) / p};
  // Colour glyphs keep their own colours.
  const ImU32 tint = glyph.colour ? IM_COL32(255, 255, 255, colour.a) : kit::to_imgui(colour);
  paint.list.PrimReserve(6, 4);
  // Samples whatever texture is current, so the glyph texture has to be bound by now.
  paint.list.PrimRectUV(min, max, glyph.uv0, glyph.uv1, tint);
}

// Text from the glyph cache: plain ASCII one character a cell on whole pixels, anything else
// centred in the run's rectangle and shrunk when it is much wider, its marks over their base.
void paint_cached_run(const RunPaint& paint, ImVec2 min, ImVec2 max, const std::u32string& text,
                      bool ascii, const PaintedStyle& style, kit::Colour colour) {
  GlyphCache& cache = *paint.glyphs;
  const float p = paint.pixels_per_point;
  const GlyphFace face = glyph_face(style);
  if (ascii) {
    // Baseline and pens are rounded to whole pixels to keep the glyphs sharp. Each pen is computed
    // from the start of the run, so rounding doesn't add up along the line.
    const float baseline = std::round((min.y + paint.metrics.text_offset_y) * p + cache.ascender());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != U' ') {
        const float pen =
            std::round((min.x + static_cast<float>(i) * paint.metrics.cell_width) * p);
        add_cached_glyph(paint, cache.glyph(text[i], face), pen, baseline, 1, colour);
      }
    }
    return;
  }
  // A monospace face gives its marks a whole advance; a mark that took it would push its base
  // aside and shrink both to fit the cell.
  struct Placed {
    CachedGlyph glyph;
    bool mark = false;
  };
  std::vector<Placed> glyphs;
  float width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first character counts as a base even if it is a combining one, so a base position
    // exists before any mark is placed.
    const bool mark = i > 0 && base::joins_previous_character(text[i]);
    glyphs.push_back({cache.glyph(text[i], face), mark});
    if (!mark) {
      width += glyphs.back().glyph.advance;
    }
  }
  if (width <= 0) {
    return;
  }
  const float rect_width = (max.x - min.x) * p;
  const float rect_height = (max.y - min.y) * p;
  // At a cell width of 16 pixels, text 17 wide keeps its size and hangs over by half a pixel on
  // each side; text 24 wide is over the limit of 17.6 and is scaled by 2/3.
  const float scale = width > OVERHANG_ALLOWED * rect_width ? rect_width / width : 1.0f;
  float pen = min.x * p + (rect_width - width * scale) * 0.5f;
  const float baseline =
      min.y * p + (rect_height - cache.line_height() * scale) * 0.5f + cache.ascender() * scale;
  float base_middle = pen;
  for (const Placed& placed : glyphs) {
    const CachedGlyph& glyph = placed.glyph;
    if (placed.mark) {
      // Its ink centred over its base.
      add_cached_glyph(paint, glyph, base_middle - (glyph.x0 + glyph.x1) / 2 * scale, baseline,
                       scale, colour);
      continue;
    }
    add_cached_glyph(paint, glyph, pen, baseline, scale, colour);
    base_middle = pen + glyph.advance * scale / 2;
    pen += glyph.advance * scale;
  }
}

// Draws `text` (the cells' characters, one a cell for plain ASCII) in the run rectangle.
void paint_cell_run(const RunPaint& paint, ImVec2 min, ImVec2 max, const std::u32string& text,
                    const std::string& utf8, bool ascii, const PaintedStyle& style,
                    kit::Colour colour) {
  // Spaces leave no ink; underline and background are drawn by the caller and don't depend on
  // this.
  if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c == U' '; })) {
    return;
  }
  const ImU32 col = kit::to_imgui(colour);
  // Tested ahead of both text paths, so these characters are drawn as geometry with either kind of
  // font.
  if (text.size() == 1 && is_box_glyph(text[0])) {
    use_layer(paint, Layer::Overlay);
    paint_box_glyph(paint.list, min, max, text[0], colour, paint.pixels_per_point);
    return;
  }
  use_layer(paint, Layer::Text);
  if (paint.glyphs != nullptr) {
    paint_cached_run(paint, min, max, text, ascii, style, colour);
    return;
  }
  // A missing bold face falls back to the regular one.
  ImFont* font = style.bold && paint.faces.bold != nullptr ? paint.faces.bold : paint.faces.regular;
  if (font == nullptr) {
    return;
  }
  // Remembered so that the slant at the end moves only this run's vertices.
  const int first_vertex = paint.list.VtxBuffer.Size;
  const float size = paint.metrics.font_size;
  const float top = min.y + paint.metrics.text_offset_y;
  if (ascii) {
    // Each character starts at its own cell, so a run of n characters covers n cells
    // whatever the face's advance.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != U' ') {
        font->RenderChar(&paint.list, size,
                         {min.x + static_cast<float>(i) * paint.metrics.cell_width, top}, col,
                         static_cast<ImWchar>(text[i]));
      }
    }
  } else {
    const float width = max.x - min.x;
    float drawn_size = size;
    ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, utf8.data(), utf8.data() + utf8.size());
    if (extent.x <= 0) {
      return;
    }
    if (extent.x > OVERHANG_ALLOWED * width) {
      // Shrinks to the cell's width: size 15 with text 20 wide in 16 gives 12. The extent is
      // measured again because the height changes too and is needed for centring.
      drawn_size = size * width / extent.x;
      extent = font->CalcTextSizeA(drawn_size, FLT_MAX, 0, utf8.data(), utf8.data() + utf8.size());
    }
    const ImVec2 at{min.x + (width - extent.x) * 0.5f, min.y + (max.y - min.y - extent.y) * 0.5f};
    paint.list.AddText(font, drawn_size, at, col, utf8.data(), utf8.data() + utf8.size());
  }
  if (style.italic) {
    // Only the ImGui fonts are leaned like this; the cache path has returned already and uses an
    // italic face.
    slant(paint.list, first_vertex, top + size * 0.5f);
  }
}

// `marks` is an index counted from 1 into the row's list of marks, with 0 for none. An index past
// the list is ignored, and code 0 becomes a space.
void add_cell_text(const TerminalRow& row, const Cell& cell, std::u32string& text) {
  text.push_back(cell.code == 0 ? U' ' : cell.code);
  if (cell.marks != 0 && cell.marks <= row.marks.size()) {
    text += row.marks[cell.marks - 1];
  }
}

} // namespace

// Rounds the cell to whole pixels so that columns and rows fall on even steps. At 1 pixel per
// point an advance of 7.8 gives a width of 8 and a spacing of 0.2; a row height of 15 gives
// ceil(15.9) = 16 and a text offset of 1. The width is at least one pixel, and a scale of zero or
// less counts as 1.
CellMetrics cell_metrics_for(float regular_advance, float bold_advance, float row_height,
                             float font_size, float pixels_per_point) {
  const float p = pixels_per_point > 0 ? pixels_per_point : 1;
  const float width_pixels = std::max(1.0f, round_half_away(p * regular_advance));
  const float height_pixels = std::ceil(1.06f * row_height * p);
  CellMetrics metrics;
  metrics.cell_width = width_pixels / p;
  metrics.cell_height = height_pixels / p;
  metrics.spacing_regular = metrics.cell_width - regular_advance;
  metrics.spacing_bold = metrics.cell_width - bold_advance;
  metrics.font_size = font_size;
  metrics.text_offset_y = round_half_away((metrics.cell_height - row_height) * 0.5f * p) / p;
  return metrics;
}

CellMetrics terminal_cell_metrics(const TerminalFaces& faces, float font_size,
                                  float pixels_per_point) {
  // Without a bold face the regular advance is used for both, so the two spacings come out equal.
  const ImFont* bold = faces.bold != nullptr ? faces.bold : faces.regular;
  // ImGui lays a line out at the font's size.
  return cell_metrics_for(face_advance(faces.regular, font_size), face_advance(bold, font_size),
                          font_size, font_size, pixels_per_point);
}

// The cache measures in pixels, so advances and heights are divided by the scale before they go to
// cell_metrics_for. A face without an advance for "M" counts as 0.6 of the pixel size.
CellMetrics terminal_cell_metrics(GlyphCache& glyphs, float pixels_per_point) {
  const float p = pixels_per_point > 0 ? pixels_per_point : 1;
  auto advance = [&](GlyphFace face) {
    const float pixels = glyphs.glyph(U'M', face).advance;
    return pixels > 0 ? pixels / p : 0.6f * glyphs.pixel_size() / p;
  };
  return cell_metrics_for(advance(GlyphFace::Regular), advance(GlyphFace::Bold),
                          glyphs.line_height() / p, glyphs.pixel_size() / p, p);
}

kit::Colour terminal_colour(TerminalColor colour, kit::Colour fallback) {
  switch (colour.kind) {
  case TerminalColor::Kind::Default:
    return fallback;
  case TerminalColor::Kind::Palette: {
    const int index = colour.index;
    if (index < 16) {
      return TERMINAL_PALETTE[static_cast<std::size_t>(index)];
    }
    if (index < 232) {
      // Three digits in base 6 for red, green and blue: index 208 gives 192, the digits 5, 2 and
      // 0, and the colour 255, 135, 0.
      const int i = index - 16;
      return kit::opaque(cube_level(i / 36), cube_level((i / 6) % 6), cube_level(i % 6));
    }
    // Indices 232 to 255 are a grey ramp from 8 to 238; 244 gives 128.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return kit::opaque(grey, grey, grey);
  }
  case TerminalColor::Kind::Rgb:
    return kit::opaque(colour.red, colour.green, colour.blue);
  }
  return fallback;
}

// The order of the steps matters. Bold brightens the palette index before it is resolved, inverse
// swaps the resolved colours so defaults swap as well, and dim mixes last, towards the background
// that is really shown.
PaintedStyle cell_style(const CellStyle& style) {
  const bool bold = (style.attributes & ATTRIBUTE_BOLD) != 0;
  TerminalColor foreground = style.foreground;
  // Only the first eight palette colours brighten; default and RGB colours stay as they are.
  if (bold && foreground.kind == TerminalColor::Kind::Palette && foreground.index < 8) {
    foreground.index = static_cast<std::uint8_t>(foreground.index + 8);
  }
  PaintedStyle painted;
  painted.foreground = terminal_colour(foreground, TERMINAL_FOREGROUND);
  painted.background = terminal_colour(style.background, TERMINAL_BACKGROUND);
  if ((style.attributes & ATTRIBUTE_INVERSE) != 0) {
    std::swap(painted.foreground, painted.background);
  }
  if ((style.attributes & ATTRIBUTE_DIM) != 0) {
    auto mix = [](std::uint8_t fg, std::uint8_t bg) {
      // Keeps 62 percent of the text colour: 200 on 100 becomes 124 + 38 = 162.
      return kit::detail::channel(0.62f * static_cast<float>(fg) + 0.38f * static_cast<float>(bg));
    };
    const kit::Colour fg = painted.foreground;
    const kit::Colour bg = painted.background;
    painted.foreground = {mix(fg.r, bg.r), mix(fg.g, bg.g), mix(fg.b, bg.b), mix(fg.a, bg.a)};
  }
  painted.bold = bold;
  painted.italic = (style.attributes & ATTRIBUTE_ITALIC) != 0;
  painted.underline = (style.attributes & ATTRIBUTE_UNDERLINE) != 0;
  return painted;
}

void paint_screen(const CellPainter& painter, ImVec2 origin, const CellMetrics& metrics,
                  const TerminalScreen& screen, const CursorStyle& cursor) {
  ImDrawList& list = painter.list;
  const float px = 1.0f / (painter.pixels_per_point > 0 ? painter.pixels_per_point : 1.0f);
  const std::uint16_t rows = screen.rows();
  const std::uint16_t cols = screen.cols();
  const auto offset = static_cast<std::int32_t>(screen.scrollback_offset());
  // The atlas that holds the white pixel for rectangles and box characters. Without a regular face
  // the texture already in use has to serve.
  const ImTextureID ui_texture =
      painter.faces.regular != nullptr && painter.faces.regular->ContainerAtlas != nullptr
          ? painter.faces.regular->ContainerAtlas->TexID
          : list._CmdHeader.TextureId;
  // Pushed before the split and popped at the very end; use_layer swaps this entry.
  list.PushTextureID(ui_texture);

  ImDrawListSplitter splitter;
  splitter.Split(&list, LAYER_COUNT);
  const RunPaint paint{list,
                       &splitter,
                       painter.faces,
                       metrics,
                       painter.pixels_per_point,
                       painter.glyphs,
                       painter.glyph_texture,
                       ui_texture};
  const Cell blank{};
  std::u32string text;
  std::string utf8;
  for (std::uint16_t r = 0; r < rows; ++r) {
    const float y0 = origin.y + static_cast<float>(r) * metrics.cell_height;
    const float y1 = y0 + metrics.cell_height;
    const TerminalRow* row = screen.line(static_cast<std::int32_t>(r) - offset);
    auto cell_at = [&](std::uint16_t col) -> const Cell& {
      // A row may hold fewer cells than the screen has columns; the rest read as blank.
      return row != nullptr && col < row->cells.size() ? row->cells[col] : blank;
    };
    std::uint16_t col = 0;
    while (col < cols) {
      const std::uint16_t start = col;
      const Cell& first = cell_at(col);
      const PaintedStyle style = cell_style(first.style);
      text.clear();
      if (row != nullptr) {
        add_cell_text(*row, first, text);
      } else {
        text.push_back(U' ');
      }
      const bool ascii = is_plain_ascii(first);
      // Anything but plain ASCII forms a run of its own, and a wide character also takes the
      // column after it.
      col = static_cast<std::uint16_t>(col + (first.wide != 0 ? 2 : 1));
      if (ascii) {
        while (col < cols) {
          const Cell& next = cell_at(col);
          // Equal styles pass the cheap test at once. Styles that differ but paint the same, as
          // when a palette colour matches an RGB one, also stay in one run.
          if (!is_plain_ascii(next) ||
              (!(next.style == first.style) && !(cell_style(next.style) == style))) {
            break;
          }
          text.push_back(next.code == 0 ? U' ' : next.code);
          ++col;
        }
      }
      const float x0 = origin.x + static_cast<float>(start) * metrics.cell_width;
      // A wide character in the last column would end one column too far, so the edge is held to
      // the grid.
      const float x1 = origin.x + static_cast<float>(std::min<int>(col, cols)) * metrics.cell_width;
      // Cells in the default background get no rectangle, so whatever was drawn before stays
      // visible there.
      if (!(style.background == TERMINAL_BACKGROUND)) {
        use_layer(paint, Layer::Backgrounds);
        list.AddRectFilled({x0, y0}, {x1, y1}, kit::to_imgui(style.background));
      }
      utf8.clear();
      if (!ascii && row != nullptr) {
        utf8 = TerminalScreen::cell_text(*row, first);
      }
      paint_cell_run(paint, {x0, y0}, {x1, y1}, text, utf8, ascii, style, style.foreground);
      if (style.underline) {
        use_layer(paint, Layer::Overlay);
        // One pixel high, with one pixel left free below it.
        list.AddRectFilled({x0, y1 - 2 * px}, {x1, y1 - px}, kit::to_imgui(style.foreground));
      }
    }
  }
  // Puts the atlas texture back on the stack before merging; the cursor's shapes below need its
  // white pixel.
  use_layer(paint, Layer::Backgrounds);
  splitter.Merge(&list);

  // Scrolling back pushes the cursor down in the view: on row 20 with an offset of 5 in 24 rows it
  // would be at 25, outside, and is not drawn.
  const bool shown = !std::holds_alternative<cursor_style::Hidden>(cursor) &&
                     !screen.modes().cursor_hidden &&
                     static_cast<std::int32_t>(screen.cursor_row()) + offset < rows;
  if (shown && cols > 0) {
    // The cursor column may lie past the last cell; 80 in a screen of 80 columns is drawn at 79.
    const auto cursor_col = std::min<std::uint16_t>(screen.cursor_col(), cols - 1);
    const std::int32_t view_row = static_cast<std::int32_t>(screen.cursor_row()) + offset;
    // Read without the offset, because line numbers belong to the live screen and only the place
    // in the view shifts.
    const TerminalRow* row = screen.line(screen.cursor_row());
    const Cell& cell =
        row != nullptr && cursor_col < row->cells.size() ? row->cells[cursor_col] : blank;
    const float x0 = origin.x + static_cast<float>(cursor_col) * metrics.cell_width;
    const float y0 = origin.y + static_cast<float>(view_row) * metrics.cell_height;
    const float width = (cell.wide != 0 ? 2 : 1) * metrics.cell_width;
    const float x1 = x0 + width;
    const float y1 = y0 + metrics.cell_height;
    // A fifth of the cell but at least 1: a width of 8 gives 2.
    const float thickness = std::max(1.0f, round_half_away(metrics.cell_width / 5));
    if (const auto* focused = std::get_if<cursor_style::Focused>(&cursor)) {
      const ImU32 colour = kit::to_imgui(focused->colour);
      switch (screen.modes().cursor_shape) {
      case 3:
      case 4:
        list.AddRectFilled({x0, y1 - thickness}, {x1, y1}, colour);
        break;
      case 5:
      case 6:
        list.AddRectFilled({x0, y0}, {x0 + thickness, y1}, colour);
        break;
      // Other shapes, including the initial one if it is none of the above, are a filled block.
      default: {
        list.AddRectFilled({x0, y0}, {x1, y1}, colour, CURSOR_ROUNDING);
        // The block hides the character beneath, so it is drawn again on top in the background
        // colour. Empty cells and the second half of a wide character have nothing to redraw.
        if (row != nullptr && cell.code != 0 && cell.continuation == 0) {
          text.clear();
          add_cell_text(*row, cell, text);
          const bool ascii = is_plain_ascii(cell);
          utf8 = ascii ? std::string() : TerminalScreen::cell_text(*row, cell);
          // The channels are merged by now, so there is no splitter and use_layer does nothing;
          // the glyph texture is pushed by hand below.
          const RunPaint over{list,
                              nullptr,
                              painter.faces,
                              metrics,
                              painter.pixels_per_point,
                              painter.glyphs,
                              painter.glyph_texture,
                              ui_texture};
          // Box and block characters are geometry of the atlas's white pixel, which the glyph
          // texture lacks.
          const bool from_texture =
              painter.glyphs != nullptr && !(text.size() == 1 && is_box_glyph(text[0]));
          if (from_texture) {
            list.PushTextureID(painter.glyph_texture);
          }
          paint_cell_run(over, {x0, y0}, {x1, y1}, text, utf8, ascii, cell_style(cell.style),
                         TERMINAL_BACKGROUND);
          if (from_texture) {
            list.PopTextureID();
          }
        }
        break;
      }
      }
    } else {
      // An unfocused cursor is an outline whatever shape the program chose.
      list.AddRect({x0, y0}, {x1, y1}, kit::to_imgui(UNFOCUSED_CURSOR), CURSOR_ROUNDING, 0, 1.0f);
    }
  }
  list.PopTextureID();
}

// Fills the cells of a selection, both ends included. From row 2, column 70 to row 4, column 5 on
// 80 columns it covers 70 to 79, then a full row, then 0 to 5.
void paint_range_highlight(ImDrawList& list, ImVec2 origin, float cell_width, float cell_height,
                           const Selection& range, const TerminalScreen& screen,
                           kit::Colour colour) {
  const std::uint16_t cols = screen.cols();
  if (cols == 0) {
    return;
  }
  auto before = [](const CellPos& a, const CellPos& b) {
    return a.row < b.row || (a.row == b.row && a.col < b.col);
  };
  // Puts the ends in reading order, since a selection dragged backwards has its end before its
  // start.
  const CellPos first = before(range.end, range.start) ? range.end : range.start;
  const CellPos last = before(range.end, range.start) ? range.start : range.end;
  const auto offset = static_cast<std::int64_t>(screen.scrollback_offset());
  const ImU32 col = kit::to_imgui(colour);
  // Only the rows from the top of the view on are looked at.
  for (std::int64_t row = std::max<std::int64_t>(first.row, -offset); row <= last.row; ++row) {
    const std::int64_t view_row = row + offset;
    if (view_row >= screen.rows()) {
      break;
    }
    const int from = row == first.row ? first.col : 0;
    const int to = std::min<int>(row == last.row ? last.col : cols - 1, cols - 1);
    // Happens when the selection starts past the last column; that row has nothing to fill.
    if (from > to) {
      continue;
    }
    const float y0 = origin.y + static_cast<float>(view_row) * cell_height;
    list.AddRectFilled({origin.x + static_cast<float>(from) * cell_width, y0},
                       {origin.x + static_cast<float>(to + 1) * cell_width, y0 + cell_height}, col);
  }
}

} // namespace quorvel::desktop

#pragma once
// Painting a terminal's screen into a pane's draw list: the palette and the look of a cell,
// runs of cells that share a look, each character placed exactly in its cell, backgrounds
// under all text, underlines and box-drawing glyphs over it, the cursor, and the translucent
// highlight of a selection or a find match.
//
// The screen is read while it is painted, so the caller holds the terminal's screen lock.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/term/terminal_screen.h"

#include <imgui.h>

#include <variant>

namespace quorvel::desktop {

class GlyphCache;

inline constexpr kit::Colour TERMINAL_FOREGROUND = kit::opaque(217, 222, 232);
inline constexpr kit::Colour TERMINAL_BACKGROUND = kit::opaque(13, 15, 20);
// The outline of the cursor of a pane that does not have the keyboard.
inline constexpr kit::Colour UNFOCUSED_CURSOR = kit::opaque(152, 161, 179);

// The size of a terminal cell and how text fits it, in points. Cells are whole pixels wide
// and high.
struct CellMetrics {
  float cell_width = 0;
  float cell_height = 0;
  // What each character of the regular and of the bold face lacks of a whole cell.
  float spacing_regular = 0;
  float spacing_bold = 0;
  float font_size = 0;
  // From the top of a cell to the top of its text line.
  float text_offset_y = 0;
  friend bool operator==(const CellMetrics&, const CellMetrics&) = default;
};

// The faces terminal text is drawn in, both in the draw list's font atlas.
struct TerminalFaces {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
};

// The cell of `font_size` points for faces advancing `regular_advance` and `bold_advance`
// points a character with lines `row_height` points high, at `pixels_per_point`.
CellMetrics cell_metrics_for(float regular_advance, float bold_advance, float row_height,
                             float font_size, float pixels_per_point);
// The same, measured on `faces`.
CellMetrics terminal_cell_metrics(const TerminalFaces& faces, float font_size,
                                  float pixels_per_point);
// The same, measured on the faces of `glyphs`, whose pixel size is the font size ×
// `pixels_per_point`.
CellMetrics terminal_cell_metrics(GlyphCache& glyphs, float pixels_per_point);

// How one cell looks once its colours are resolved.
struct PaintedStyle {
  kit::Colour foreground;
  kit::Colour background;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const PaintedStyle&, const PaintedStyle&) = default;
};

// The terminal's colour `colour`, `fallback` for the default.
kit::Colour terminal_colour(TerminalColor colour, kit::Colour fallback);
// Bold brightens the eight first colours, inverse swaps foreground and background, dim mixes
// the foreground 62 % with the background.
PaintedStyle cell_style(const CellStyle& style);

namespace cursor_style {
struct Focused {
  kit::Colour colour;
  friend bool operator==(const Focused&, const Focused&) = default;
};
struct Unfocused {
  friend bool operator==(const Unfocused&, const Unfocused&) = default;
};
struct Hidden {
  friend bool operator==(const Hidden&, const Hidden&) = default;
};
} // namespace cursor_style

using CursorStyle =
    std::variant<cursor_style::Focused, cursor_style::Unfocused, cursor_style::Hidden>;

// Where and with what a screen is painted. Backgrounds, lines and geometric glyphs use the
// white pixel of the faces' atlas; text comes from `glyphs`, drawn under `glyph_texture` (the
// texture its owner made of the cache's pixels), or from the faces when there is no cache.
struct CellPainter {
  ImDrawList& list;
  TerminalFaces faces;
  float pixels_per_point = 1;
  GlyphCache* glyphs = nullptr;
  ImTextureID glyph_texture{};
};

// Paints the rows the view shows (the screen at its scrollback offset), the cell at (row, col)
// of the view at `origin` + (col × cell width, row × cell height), and then the cursor.
void paint_screen(const CellPainter& painter, ImVec2 origin, const CellMetrics& metrics,
                  const TerminalScreen& screen, const CursorStyle& cursor);

// Fills the cells of `range` that the view shows with `colour`, over what is painted.
void paint_range_highlight(ImDrawList& list, ImVec2 origin, float cell_width, float cell_height,
                           const Selection& range, const TerminalScreen& screen,
                           kit::Colour colour);

} // namespace quorvel::desktop

#pragma once
// Box-drawing characters (U+2500 to U+257F), block elements (U+2580 to U+259F) and braille
// patterns (U+2800 to U+28FF) drawn as geometry that fills the cell edge to edge on whole
// pixels, so neighbouring cells join without seams; a font's glyphs for them rarely do.

#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop {

// Whether `paint_box_glyph` draws `c` (it is in one of the three ranges).
bool is_box_glyph(char32_t c);

// Appends the geometry of `c` in the cell from `min` to `max` (points) to `mesh`: quads with
// vertices top-left, top-right, bottom-left, bottom-right, or strokes for arcs and diagonals.
// A character no rule covers adds nothing.
void paint_box_glyph(ImDrawList& mesh, ImVec2 min, ImVec2 max, char32_t c, kit::Colour colour,
                     float pixels_per_point);

} // namespace quorvel::desktop

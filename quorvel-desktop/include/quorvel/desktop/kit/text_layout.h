#pragma once
// Text as the kit lays it out: one font (family and size) and one colour, measured with the
// font's metrics, and cut with "…" where one line must fit a width.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <cfloat>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::kit {

inline constexpr std::string_view ELLIPSIS = "\u2026";

// A text to lay out: one section in one font and colour. The defaults wrap nowhere, limit no
// rows and overflow with "…".
struct TextJob {
  std::string text;
  FontKey font;
  Colour colour;
  float wrap_width = FLT_MAX;
  int max_rows = 0; // 0: no limit
  bool break_anywhere = false;
};

TextJob make_text_job(std::string_view text, FontKey font, Colour colour);

// Text laid out on one line: what is shown (the text, or its start and "…") and its size.
struct LaidOutText {
  std::string shown;
  FontChoice font;
  Colour colour;
  ImVec2 size;
  bool elided = false;
};

// The size of `text` in `font` on one line.
ImVec2 measure_text(std::string_view text, FontKey font);

// One row of at most `max_width` (a negative width counts as 0): the whole text when it fits,
// else its longest start, cut between characters, that fits with "…" after it ("…" alone when
// none does).
LaidOutText layout_elided_text(std::string_view text, FontKey font, Colour colour, float max_width);

// Paints laid-out text with its top-left corner at `at`.
void paint_text(ImDrawList& painter, ImVec2 at, const LaidOutText& text);

// Lays the text out as `layout_elided_text` does and paints it with its left edge at x,
// vertically centred on y; returns its rect (empty text paints nothing).
struct TextRect {
  ImVec2 min;
  ImVec2 max;
};
TextRect paint_text_job(ImDrawList& painter, float x, float y, float max_width,
                        std::string_view text, FontKey font, Colour colour);

// One run of a text of several fonts and colours.
struct TextSection {
  std::string text;
  FontKey font;
  Colour colour;
};

// Sections laid out in rows, each piece with its place from the layout's top-left corner.
struct TextLayout {
  struct Piece {
    std::string text;
    FontChoice font;
    Colour colour;
    ImVec2 offset;
    float width = 0;
    // The index of the section the piece's text came from.
    std::size_t section = 0;
  };
  std::vector<Piece> pieces;
  ImVec2 size;
  int rows = 0;
};

// Rows at most `wrap_width` wide, left-aligned, broken only at blanks, so a word wider than a
// row stands alone on its row, whole; "\n" starts a new row. Blanks where a row breaks are
// dropped. The rows are as high as their largest font.
TextLayout layout_sections(std::span<const TextSection> sections, float wrap_width);

// Paints a layout with its top-left corner at `at`.
void paint_layout(ImDrawList& painter, ImVec2 at, const TextLayout& layout);

} // namespace quorvel::desktop::kit

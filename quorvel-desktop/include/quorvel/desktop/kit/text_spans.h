#pragma once
// One paragraph of formatted text as a row of spans that wraps at the layout's width: plain,
// bold, italic, struck through, code and link spans. Links come from documents of other
// machines, so only web and mail addresses can be opened; any other target (a file path, an
// application's own scheme) is only shown, as hover text.
//
//     frame:  if (auto target = show_text_spans(spans, 14.5f, false, false)) open it

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

struct TextSpan {
  // Exactly one line feed: a line break.
  std::string text;
  std::optional<std::string> link;
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
  bool code = false;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

inline constexpr Colour SPAN_TEXT = opaque(231, 234, 240);
inline constexpr Colour SPAN_WEAK_TEXT = opaque(152, 161, 179);
inline constexpr Colour SPAN_STRONG_TEXT = opaque(255, 255, 255);
inline constexpr Colour SPAN_LINK = opaque(94, 224, 192);
inline constexpr Colour SPAN_CODE_FILL = opaque(33, 38, 50);
// Points between the rows of a paragraph.
inline constexpr float SPAN_ROW_GAP = 4.0f;

// Whether a click on a link to `target` opens it: its start, in any case, is "https://",
// "http://" or "mailto:".
bool opens_link_target(std::string_view target);

// How one span is drawn in a paragraph of `font_size` that is `strong` (emphasised as a whole,
// as a heading) or `weak` (muted as a whole).
struct SpanLook {
  FontKey font;
  Colour colour;
  // Code spans lie on SPAN_CODE_FILL.
  bool filled = false;
  bool italic = false;
  bool struck = false;
  friend bool operator==(const SpanLook&, const SpanLook&) = default;
};
SpanLook span_look(const TextSpan& span, float font_size, bool strong, bool weak);

// Draws the spans at the cursor, wrapped at the available width, and takes their height. A
// link span shows its target as hover text; one that `opens_link_target` points with the hand
// and gives its target, as written, in the frame it is clicked. The caller opens it.
std::optional<std::string> show_text_spans(std::span<const TextSpan> spans, float font_size,
                                           bool strong, bool weak);

} // namespace quorvel::desktop::kit

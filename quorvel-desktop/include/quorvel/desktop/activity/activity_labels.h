#pragma once
// Three small label pieces of the Activity page, drawn into the layout their caller opened:
// a detail's value, the search's progress and a warning line.

#include "quorvel/desktop/kit/palette.h"

#include <cstdint>
#include <string_view>

namespace quorvel::desktop {

// The text at 12.5 points in `colour`, wrapping in a region 120 points narrower than
// `available`.
void draw_detail_value(float available, std::string_view text, kit::Colour colour);
// The spinner, and "Searching. N records checked so far." when a count is known.
void draw_search_progress(std::uint64_t checked, bool counted);
// The amber warning icon, 18 points high, and the text as a sentence.
void draw_warning_line(std::string_view text);

} // namespace quorvel::desktop

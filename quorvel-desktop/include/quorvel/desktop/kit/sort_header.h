#pragma once
// A column header that orders a list: its label, muted unless the list is ordered by it, with
// an arrow for the direction when it is; a click or keyboard activation anywhere on its band
// of the header row asks to order by it (the caller decides what that changes).

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/response.h"

#include <imgui.h>

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr FontKey SORT_HEADER_FONT{FontFamily::Semibold, 12.5f};
inline constexpr float SORT_HEADER_MAX_LABEL_WIDTH = 200.0f;
inline constexpr float SORT_ARROW_SIZE = 12.0f;
// From the label's edge to the middle of the arrow.
inline constexpr float SORT_ARROW_OFFSET = 11.0f;

// Whether the list is ordered by this column, and which way.
enum class SortArrow { None, Ascending, Descending };

// The header over the band from `min` to `max` (screen coordinates); the label ends at the
// right edge when `right_aligned`, else starts at the left one. Its id is ("sort", label) in
// the current id scope. The cursor is left below the band.
Response add_sort_header(std::string_view label, SortArrow arrow, ImVec2 min, ImVec2 max,
                         bool right_aligned);

} // namespace quorvel::desktop::kit

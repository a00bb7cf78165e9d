#pragma once
// A value on one line that may be longer than its place, and the row that puts a button after
// such a value.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

// What a value row keeps beside its value for the button.
inline constexpr float VALUE_ROW_BUTTON_ROOM = 40.0f;

// `text` in `font` and `colour` on one line of `width` (none below 0), cut with "…" where it does
// not fit; the whole text is its hover text.
Response add_elided_label(std::string_view text, float width, FontKey font, Colour colour);
// The same in BODY_FONT and TEXT.
Response add_elided_value_label(std::string_view text, float width);

// The value in the available width less VALUE_ROW_BUTTON_ROOM, then an icon button with
// `tooltip`; true in the frame that button was clicked.
bool show_value_row(std::string_view text, IconKind icon, std::string_view tooltip);

} // namespace quorvel::desktop::kit

#pragma once
// A label that works as a link: text in a font and colour that takes a click, Tab, Space and
// Enter like a button, without a frame, and shows the focus ring while it holds the keyboard
// focus. The text is never selectable.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

// `hover_text` shows as the tooltip while the pointer rests on it; empty: none.
Response add_link_label(std::string_view text, FontKey font, Colour colour,
                        std::string_view hover_text = {});

} // namespace quorvel::desktop::kit

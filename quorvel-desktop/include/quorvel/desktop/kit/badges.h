#pragma once
// Pieces that show a state without being buttons: a rounded badge with a word, a status dot, an
// icon placed like a widget, a note tinted in a colour, and a person's round avatar with
// initials. Badges, dots and icons sense hovering only, so a caller can attach a tooltip.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

Response add_pill_badge(std::string_view text, Colour colour);

// ACCENT and GREEN: a dot with a halo; MUTED: a ring; any other colour: a ring around a dot.
Response add_status_dot(Colour colour);
void paint_status_dot(ImDrawList& painter, ImVec2 centre, Colour colour);

Response add_icon(IconKind icon, float size, Colour colour);

// The text wrapped in `colour` on a tint of it, across the whole width of the layout.
void show_tinted_note(std::string_view text, Colour colour);

// The index into AVATAR_COLOURS that `key` chooses; the same key always gives the same colour.
std::size_t avatar_colour_index(std::string_view key);
// One or two upper-case initials of a name or email address, "?" when it has none.
std::string avatar_initials(std::string_view name);
// A circle as wide as the rect with the name's initials, in the colour of `key`.
void paint_avatar(ImDrawList& painter, ImVec2 min, ImVec2 max, std::string_view name,
                  std::string_view key);

} // namespace quorvel::desktop::kit

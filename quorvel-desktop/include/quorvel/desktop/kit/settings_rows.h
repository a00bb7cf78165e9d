#pragma once
// Pieces of the settings pages: the rows of lists whose entries are removed one by one, the
// switch row a page can show disabled, the domain line, and the days field of "How long access
// lasts".

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// "{}" is the entry's text.
inline constexpr std::string_view REMOVE_ENTRY = "Remove {}";
inline constexpr Colour DIVIDER = opaque(41, 47, 61);

struct Badge {
  std::string text;
  Colour colour;
};

// At the right of a list row, from the right edge leftwards: remove, copy and the badge. Returns
// whether remove was clicked in this frame. `right` is where the row ends.
bool show_settings_list_row_actions(std::string_view text, const std::optional<Badge>& badge,
                                    float right);

// A list row: the text, the second text in MUTED under it when not empty, and the actions.
bool show_settings_list_row(std::string_view text, std::string_view kind,
                            const std::optional<Badge>& badge);

// A 1-point divider above the row, then the row in a frame of margins 0 and 2; true in the
// frame the entry's remove button was clicked.
bool add_page_row(std::string_view text, std::string_view kind,
                  const std::optional<Badge>& badge = std::nullopt);

// The switch row, disabled (drawn greyed, taking no clicks) when not `enabled`.
Response show_enabled_switch_row(bool enabled, std::string_view title, std::string_view description,
                                 bool on);

// The domain at 16 points with a copy button for "the domain"; the copy button's response.
Response show_domain_line(std::string_view domain);

// The days that `lifetime_secs` lasts, whole days only ("0" under one day).
std::string access_days_text(std::uint64_t lifetime_secs);
// The edit buffer after a frame in which the field showed `field`: none when it says `days`
// (white space around it aside), else the field's text.
std::optional<std::string> access_days_edit_buffer(std::string_view field, std::string_view days);

} // namespace quorvel::desktop::kit

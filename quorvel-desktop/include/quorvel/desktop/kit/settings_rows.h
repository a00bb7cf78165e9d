#pragma once
// Pieces of the settings pages: the bodies of settings cards (plain, the update channel's, and
// "How long access lasts" with its days field), the rows of lists whose entries are removed one
// by one, the switch row a page can show disabled, and the domain line. The card's header and
// the controls inside the bodies are the pages' own and come in as drawing operations.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include "quorvel/proto/control_request.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// "{}" is the entry's text.
inline constexpr std::string_view REMOVE_ENTRY = "Remove {}";
inline constexpr Colour DIVIDER = opaque(41, 47, 61);
inline constexpr std::string_view ENTER_A_NUMBER_OF_DAYS = "enter a number of days";
inline constexpr std::string_view THAT_IS_TOO_LONG = "that is too long";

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

// The days of a typed text as seconds: white space around it ignored, then an optional "+" and
// decimal digits. Refusals (kind InvalidInput): `ENTER_A_NUMBER_OF_DAYS` for anything else or
// a number past 64 bits, `THAT_IS_TOO_LONG` when its seconds are.
base::Result<std::uint64_t> parse_days_text(std::string_view text);

// A card body across the available width with the page's `header` in a row.
void show_settings_card_body(const std::function<void()>& header);

// The plain body, then the page's channel `picker` in a row, then the last failed change's
// `error` as a RED note.
void show_update_channel_card_body(const std::function<void()>& header,
                                   const std::function<void()>& picker,
                                   const std::optional<std::string>& error);

// What the access lifetime section keeps between frames.
struct AccessLifetimeSection {
  // What the person is typing, while it differs from the shown days.
  std::optional<std::string> edit_buffer;
  std::optional<std::string> error;
  // A confirmation dialog of the section is open; it shows the errors then.
  bool dialog_open = false;
};

// Draws the page's days field: the text the person edits, the days shown, and `submitted`,
// which it sets when the person submits the field.
using AccessDaysField =
    std::function<void(std::string& text, std::string_view days, bool& submitted)>;
// Starts the change of the network's settings (the section's).
using StartSettingsChange = std::function<void(const proto::SettingsChange& change)>;

// The plain body, the days field with the days of `lifetime_secs` (or what is being typed),
// and, on a submit, the change of only `max_device_age_secs` or the parser's refusal in the
// section's error; the error as a RED note while no dialog of the section is open.
void show_access_lifetime_card_body(const std::function<void()>& header,
                                    std::uint64_t lifetime_secs, AccessLifetimeSection& section,
                                    const AccessDaysField& days_field,
                                    const StartSettingsChange& start_change);

} // namespace quorvel::desktop::kit

#pragma once
// Pieces of the settings pages: the bodies of settings cards (plain and the update channel's),
// the rows of lists whose entries are removed one by one, the switch row a page can show
// disabled, and the domain line. The card's header and the controls inside the bodies are the
// pages' own and come in as drawing operations.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// "{}" is the entry's text.
inline constexpr std::string_view REMOVE_ENTRY = "Remove {}";
inline constexpr Colour DIVIDER = opaque(41, 47, 61);
// What a list row leaves at its right for its controls, with and without a badge, and its
// least height.
inline constexpr float LIST_ROW_CONTROLS = 80.0f;
inline constexpr float LIST_ROW_CONTROLS_WITH_BADGE = 196.0f;
inline constexpr float LIST_ROW_MIN_HEIGHT = 34.0f;
// What a setting row leaves at its right for its button, and its least height.
inline constexpr float SETTING_ROW_BUTTON_SPACE = 130.0f;
inline constexpr float SETTING_ROW_MIN_HEIGHT = 20.0f;

struct Badge {
  std::string text;
  Colour colour;
};

// At the right of a list row, from the right edge leftwards: remove, copy and the badge. Returns
// whether remove was clicked in this frame. `right` is where the row ends.
bool show_settings_list_row_actions(std::string_view text, const std::optional<Badge>& badge,
                                    float right);

// A list row: the text, the second text in MUTED under it when not empty, both wrapping in the
// width the actions leave them, and the actions on the middle of the row.
bool show_settings_list_row(std::string_view text, std::string_view kind,
                            const std::optional<Badge>& badge);

// The text column of a list row, `width` wide exactly: `title` in BODY_FONT and TEXT (drawn also
// when empty, so that a description keeps to the second line) and, when not empty,
// `description` in SMALL_FONT and MUTED under it, 2 points apart; each on one line cut with "…",
// its whole text shown on hover. The width and spacing stay inside the column.
void show_page_row_text(float width, std::string_view title, std::string_view description);

// The row at `index` of its list in a frame of margins 0 and 2, with a 1-point divider above it
// unless it is the first; true in the frame the entry's remove button was clicked.
bool add_page_row(std::size_t index, std::string_view text, std::string_view kind,
                  const std::optional<Badge>& badge = std::nullopt);

// A setting: its title in HEADING_FONT and its description in MUTED at the left and, when
// `button` is given, a secondary button with the plus at the top right, whose click this frame
// is written to `clicked`; without a button `clicked` is left alone.
void show_setting_row(std::string_view title, std::string_view description,
                      std::optional<std::string_view> button, bool& clicked);

// The switch row, disabled (drawn greyed, taking no clicks) when not `enabled`.
Response show_enabled_switch_row(bool enabled, std::string_view title, std::string_view description,
                                 bool on);

// The domain at 16 points with a copy button for "the domain"; the copy button's response.
Response show_domain_line(std::string_view domain);

// A card body across the available width with the page's `header` in a row.
void show_settings_card_body(const std::function<void()>& header);

// The plain body, then the page's channel `picker` in a row, then the last failed change's
// `error` as a RED note.
void show_update_channel_card_body(const std::function<void()>& header,
                                   const std::function<void()>& picker,
                                   const std::optional<std::string>& error);

} // namespace quorvel::desktop::kit

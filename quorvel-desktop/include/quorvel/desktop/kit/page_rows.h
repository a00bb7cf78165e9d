#pragma once
// Rows, tiles and buttons that other pages draw once per frame: the People page's person row
// with its avatar tile, the person cell of the Effective access view, a setting row of the HTTPS
// section, the "Files" and "Terminal" buttons of a machine card, the id scope of a Devices page
// row, the summary lines of an access rule, and the corner of a terminal glyph's cell.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view YOU = "You";
inline constexpr std::string_view YOU_AND = "You \u00b7 {}";
inline constexpr std::string_view PERSON_ROW_HINT =
    "{}\nClick to copy the email address; right-click for more.";
inline constexpr std::string_view COPY_EMAIL_ADDRESS = "Copy email address";
inline constexpr std::string_view COPY_NAME = "Copy name";
inline constexpr std::string_view CARD_FILES = "Files";
inline constexpr std::string_view CARD_TERMINAL = "Terminal";
inline constexpr std::string_view RULE_LINE = "Rule {} \u00b7 {}";

inline constexpr float PERSON_AVATAR_SIDE = 36.0f;
inline constexpr float ACCESS_AVATAR_SIDE = 32.0f;
inline constexpr float PERSON_BLOCK_HEIGHT = 38.0f;
// How much earlier the first line of the person using the app is cut, for the "You" badge.
inline constexpr float YOU_BADGE_ROOM = 50.0f;
inline constexpr float YOU_BADGE_GAP = 8.0f;
inline constexpr float ROLE_CELL_WIDTH = 76.0f;
inline constexpr float ROLE_CELL_HEIGHT = 30.0f;
inline constexpr float ACCESS_CELL_HEIGHT = 36.0f;

// A person as the People page hands it over.
struct PersonRowPerson {
  std::string email;
  std::optional<std::string> name;
  bool is_you = false;
};

// The name trimmed at both ends, or none when it is blank.
std::optional<std::string> shown_name(const PersonRowPerson& person);
// "{name}, {email}", or the address alone for a person without a name.
std::string person_row_label(const PersonRowPerson& person);
// The text block's width: 0.45 of what remains beside the avatar, within 170 and 420.
float person_text_block_width(float remaining);

// The parts of a person row that the People page draws itself.
struct PersonRowParts {
  std::function<void()> role_cell;
  std::function<void()> actions;
};

// The avatar, the person's name and address (copied by a click; a context menu to copy either),
// the "You" badge, the page's role cell ROLE_CELL_WIDTH wide and the page's actions at the right
// end of the row, all vertically centred.
void add_person_row(const PersonRowPerson& person, const PersonRowParts& parts);
void draw_person_row(const PersonRowPerson& person, const PersonRowParts& parts);

// "Copy email address" and, for a person with a name, "Copy name": each copies under `id`.
void show_person_copy_menu(ImGuiID id, const PersonRowPerson& person);

// A square `side` wide that senses hovering, painted with the avatar of `display` in the colour
// of `key`.
Response add_avatar_tile(std::string_view display, std::string_view key, float side);

// A person or another holder of access as the Effective access view lists it.
struct AccessPerson {
  std::string display;
  std::string subtitle;
  // Absent for holders that are not people: they get a neutral disc with an icon.
  std::optional<std::string> email;
  bool is_you = false;
};

// The width the Effective access view gives its first cell: 0.32 of `free_width`, at most 240.
float access_person_cell_width(float free_width);
// "You · {subtitle}", "You" without a subtitle, or the subtitle of someone else.
std::string access_person_subtitle(const AccessPerson& person);
// The cell `width` wide and ACCESS_CELL_HEIGHT high holding `draw_access_person`.
void access_person_cell(float width, const AccessPerson& person);
void draw_access_person(const AccessPerson& person);

// A setting of the HTTPS section; `clicked` tells whether its button was clicked in the frame
// it was last drawn.
struct HttpsSettingRow {
  std::string title;
  std::string description;
  std::optional<std::string> button;
  bool clicked = false;
};
void https_setting_row(HttpsSettingRow& row);

// A machine card's buttons: an icon button with the label as tooltip when `compact`, else a
// filled button; drawn faded and never clicked when not `enabled`.
Response add_card_files_button(bool enabled, bool compact);
Response add_card_terminal_button(bool enabled, bool compact);

// Runs `row` in an id scope of the row's index, so that rows showing the same texts keep
// distinct widget ids.
void device_row_scope(std::size_t index, const std::function<void()>& row);

// An access rule's summary as the Access page lays it out.
struct RuleSummary {
  float width = 0;
  TextLayout sentence;
  std::uint64_t number = 0;
  std::string short_text;
  // Picks the colour of the summary line: MUTED when set, AMBER when clear.
  bool muted = true;
};
// The sentence, then "Rule {number} · {short text}" in SMALL_FONT on one line cut at the width.
void draw_rule_summary(const RuleSummary& summary);

// The top-left corner of a glyph's cell snapped to whole `unit`s from itself: the corner. A unit
// that is not positive snaps nothing.
ImVec2 cell_top_left(ImVec2 cell_min, ImVec2 cell_max, float unit);

} // namespace quorvel::desktop::kit

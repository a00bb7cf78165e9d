#pragma once
// Small pieces the Files page, its dialogs and its header row share: a title over a muted line, a
// muted note, a count line, a folder's icon with its name, the typed-path field, the drop-down
// button of a header row (also the picker button of the remote screen) and the clickable folder
// row of a folder list. Byte sizes are written by `byte_count_text` (short_texts.h).

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view PATH_FIELD_HINT = "Path, such as /var/log";

inline constexpr float DROPDOWN_BUTTON_HEIGHT = 32.0f;
// What a drop-down button adds to its label's width: the icon, the chevron and their margins.
inline constexpr float DROPDOWN_BUTTON_FRAME = 66.0f;
inline constexpr Colour DROPDOWN_HOVER_FILL = opaque(60, 64, 75);
inline constexpr float FOLDER_ROW_HEIGHT = 30.0f;
inline constexpr float FOLDER_ROW_INSET = 10.0f;
// Where the whole name of a cut folder name shows, right of the row's start.
inline constexpr float NAME_TOOLTIP_OFFSET = 26.0f;

// The app's "semibold" family.
FontFamily semibold_font();

// With the vertical spacing `spacing`: `title` in HEADING_FONT and under it `line` in MUTED.
void two_line_label(float spacing, std::string_view title, std::string_view line);

// 10 points of space, then `text` in MUTED.
void muted_note(std::string_view text);

// "{a} of {b} · {c}" on one line in semibold.
void semibold_count_line(std::string_view a, std::string_view b, std::string_view c);

// The folder icon in ACCENT and `name` at 14 points in TEXT, cut with "…" to the free width; a
// cut name shows whole in a tooltip while hovered.
Response icon_name_row(std::string_view name);

// The typed-path field over `buffer`, with PATH_FIELD_HINT.
Response path_field(std::string& buffer);

// A button DROPDOWN_BUTTON_HEIGHT high and the laid-out label's width plus DROPDOWN_BUTTON_FRAME
// wide: the icon in MUTED, the label in semibold 14 cut with "…" at `max_label_width`, and a
// downward chevron at its right end.
Response add_dropdown_button(IconKind icon, std::string_view label, float max_label_width);

inline constexpr std::string_view MACHINE_ONLINE = "online";
inline constexpr std::string_view MACHINE_OFFLINE = "offline";
inline constexpr std::string_view MACHINE_ROW_HINT =
    "{}\nClick for its details: names, addresses and commands to copy.";
inline constexpr std::string_view MACHINE_DETAILS_TOOLTIP =
    "Details of {}: names, addresses and commands to copy";

// A machine of the machine chooser: its name in HEADING_FONT over its state, "online" or
// "offline", in MUTED, and at the right a 28-point details button. True in the frame the row or
// the button was clicked: the machine's details are asked for.
bool machine_details_row(std::string_view name, bool online);

// A row across the free width, FOLDER_ROW_HEIGHT high, holding the folder icon and `name`; drawn
// faded and taking no click when not `enabled`. True when it was clicked or activated from the
// keyboard in this frame.
bool folder_row(bool enabled, std::string_view name);

} // namespace quorvel::desktop::kit

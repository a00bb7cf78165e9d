#pragma once
// Small drawing helpers that many pages share: labels in a colour, captions and values in a
// grid, a two-line list item, a command with its copy button, and a device's name with its copy
// button; a title over a note, a line of names and a status line with its dot.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// A label in `colour` that always wraps at the layout's width.
Response add_colored_label(std::string_view text, Colour colour);
// A dialog's title in HEADING_FONT.
Response add_heading(std::string_view text);
// A label in MUTED with the layout's own wrapping.
Response add_muted_text(std::string_view text);
// A label in MUTED that always wraps at the layout's width.
Response add_muted_label(std::string_view text);
// `text` in the monospace face, in TEXT, as the file viewer shows a file.
Response add_mono_text(std::string_view text);
// A label showing a laid-out text at the cursor, taking its size.
Response add_laid_out_label(const TextLayout& layout);
// Inside an ImGui table of two columns: the caption in MUTED, the value, then the next row.
void add_grid_row(std::string_view caption, std::string_view value);

// The cell of a list item's marker, so that the texts of all items start at one place.
inline constexpr float LIST_MARKER_WIDTH = 16.0f;
inline constexpr float LIST_MARKER_HEIGHT = 18.0f;

// One item of a list on its own line: `marker` ("1.", "•") in `marker_colour` on the middle of
// its cell, then `text` in MUTED wrapping at the layout's width.
void add_list_item(std::string_view marker, Colour marker_colour, std::string_view text);

// A row (available width − 12) × 36 with the title in semibold 14 and the subtitle in MUTED
// under it, each on one line cut with "…"; the subtitle is also the row's hover text.
Response draw_two_line_item(std::string_view title, std::string_view subtitle);

// The command in monospace, cut to one line and whole on hover, in (available width − 40) × 28,
// with a copy button beside it; `copied` is set in the frame the button copied.
void show_command_row(std::string_view command, bool& copied);

// The device's name in semibold with a copy button for "the name".
void show_device_name_line(std::string_view name);

inline constexpr FontKey CODE_FONT{FontFamily::Monospace, 11.5f};
// Raw text (a command, a log line, a code) on one line in CODE_FONT and TEXT, drawn as it is.
Response show_code_text(std::string_view text);

// A title over a note in MUTED.
void add_title_and_note(std::string_view title, std::string_view note);

inline constexpr std::size_t NAMES_SHOWN = 5;
// The names joined with "and", the first NAMES_SHOWN of them and how many more follow when there
// are more, wrapped within `width`.
void show_names_line(float width, std::span<const std::string> names);

// A status dot, GREEN when `good` and AMBER otherwise, and `text` made a sentence, in MUTED.
void show_status_line(bool good, std::string_view text);

} // namespace quorvel::desktop::kit

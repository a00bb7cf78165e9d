#pragma once
// Small drawing helpers that pages of other rooms call: one entry of the run-as list, the Files
// page's list area, a label that takes its width from the current layout, and the content of a
// captioned form field. They draw inside the calling page's frame and keep no state of their own.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// One entry of the list of accounts under which commands and terminals run.
struct RunAsEntry {
  // The tag or machine name it applies to; nothing when it applies everywhere.
  std::optional<std::string> scope;
  std::string account;
  std::string detail;
  std::optional<std::string> error;
};

inline constexpr std::string_view EVERYTHING_SCOPE = "Everything";

// "{scope}: {account} {detail}", then " - {error}" when the entry has one.
std::string run_as_row_text(const RunAsEntry& entry);

// A 12-point cell with a GREEN dot (RED with an error), then the row's text in MUTED.
void show_run_as_row(const RunAsEntry& entry);

inline constexpr float FILE_LIST_MIN_WIDTH = 260;
inline constexpr float FILE_LIST_MOST_HEIGHT = 260;

// The Files page's rows, drawn by `rows`, in a vertical scroll area at least 260 points wide and
// only as tall as the rows up to 260 points, past which it scrolls; it keeps its scroll position
// between frames.
void show_file_list_area(const std::function<void()>& rows);

// A label of `text` in `colour` within the layout's fixed wrapping width when it has one, else
// within the width that remains.
void add_sized_label(std::string_view text, Colour colour);

// `caption` in MUTED, 4 points above the single-line field that edits `text` and shows `hint`
// while it is empty; returns the field's response.
Response show_labeled_field_content(std::string_view caption, std::string& text,
                                    std::string_view hint);

} // namespace quorvel::desktop::kit

#pragma once
// The list of the current folder of the Files page: a header row with the Name, Size and
// Modified columns, then one row per visible entry in a scroll area that draws only the rows in
// view (a folder may hold a hundred thousand entries). In place of the rows it shows a spinner
// while the folder loads, an error panel when the load failed and a message when no entry is on
// show. The list changes only the selection and cursor of the browser's view; everything else it
// is asked for goes into the page's action list.

#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/machines/machine_list.h"
#include "quorvel/desktop/files/page_actions/page_action.h"
#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/base/clock.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

inline constexpr float FILE_LIST_ROW_HEIGHT = 32.0f;
// The window of the list area, inside which the rows take the keyboard focus.
inline constexpr std::string_view LIST_AREA_ID = "files-page-list";
inline constexpr float FRESH_FOLDER_OPACITY = 0.45f;
inline constexpr float LOADING_SPINNER_SIZE = 28.0f;
// How long a macOS machine's listing runs before the list says why it may be waiting.
inline constexpr double MAC_PRIVACY_NOTE_SECONDS = 3.0;
// A modification time less than a day ago, or slightly ahead of this computer's clock, reads as
// an age; anything else as a date.
inline constexpr std::uint64_t RELATIVE_TIME_PAST_MS = 86'399'999;
inline constexpr std::uint64_t RELATIVE_TIME_FUTURE_MS = 60'000;

inline constexpr std::string_view COLUMN_NAME = "Name";
inline constexpr std::string_view COLUMN_SIZE = "Size";
inline constexpr std::string_view COLUMN_MODIFIED = "Modified";
inline constexpr std::string_view LINK_TOOLTIP = "A link to another file or folder";
inline constexpr std::string_view NOTHING_CONTAINS = "Nothing here contains \u201c{}\u201d";
inline constexpr std::string_view FILTER_LOOKS_HERE_ONLY =
    "The filter looks at names in this folder only.";
inline constexpr std::string_view CLEAR_FILTER = "Clear filter";
inline constexpr std::string_view FOLDER_IS_EMPTY = "This folder is empty";
inline constexpr std::string_view DRAG_TO_UPLOAD =
    "Drag files onto the window to upload them here.";
inline constexpr std::string_view ONLY_A_HIDDEN_FILE = "Only a hidden file here";
inline constexpr std::string_view ONLY_HIDDEN_FILES = "Only {} hidden files here";
inline constexpr std::string_view HIDDEN_NAMES_RULE =
    "Names that start with a dot and unfinished uploads are hidden.";
inline constexpr std::string_view SHOW_HIDDEN_FILES = "Show hidden files";
inline constexpr std::string_view OPEN_AS_ADMINISTRATOR = "Open as administrator";
inline constexpr std::string_view OPEN_PARENT_FOLDER = "Open parent folder";
inline constexpr std::string_view MAC_PRIVACY_NOTE =
    "{} may be asking on its own screen whether quorveld may open this folder. macOS accepts the "
    "answer only there: somebody has to click Allow, once. To allow every folder at once, open "
    "Quorvel on {}, then Network, This computer, Remote access.";

// Computed once a frame and handed to every row.
struct RowFlags {
  // The list area holds the keyboard focus.
  bool focused = false;
  bool fresh_folder = false;
  // The machine can be written, is online and no other folder is on its way.
  bool writable = false;
};

// The Modified column's text of an entry changed at `modified_ms`, at `now_ms` (both since 1970).
std::string modified_text(std::uint64_t modified_ms, std::uint64_t now_ms);

// Clears every flag, selects `entry` alone and makes it cursor and anchor.
void select_only_entry(FolderView& view, std::size_t entry);

// How a primary click on a row was made, by the modifier keys held.
enum class ClickKind { Plain, Command, Shift };
// What a primary click on `entry` does to the selection.
void apply_primary_click(FolderBrowser& browser, std::size_t entry, ClickKind kind);

// The list area for one frame; `now` on the clock of the browser's loads.
void draw_file_list(FolderBrowser& browser, const MachineEntry& machine, bool admin_mode,
                    const SortSetting& sort, PageActions& actions, base::Clock::time_point now);
// The header row, its labels ordering the list through `SortBy`.
void draw_list_header(const SortSetting& sort, PageActions& actions);
// One row of the entry at `entry` in the view; `folder` is the current folder's path.
void draw_file_row(FolderBrowser& browser, std::size_t entry, std::string_view folder,
                   const RowFlags& flags, PageActions& actions);
// What shows in place of rows when none is on show.
void show_list_empty_state(FolderBrowser& browser, const MachineEntry& machine,
                           const SortSetting& sort, PageActions& actions);
// The spinner of a folder that is on its way, with the note for macOS machines.
void show_loading_indicator(const MachineEntry& machine, double seconds_loading);
void show_mac_privacy_note(const MachineEntry& machine, double seconds_loading, ImVec2 min,
                           ImVec2 max);

} // namespace quorvel::desktop::files

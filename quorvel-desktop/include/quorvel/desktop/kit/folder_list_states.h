#pragma once
// The list of a machine's folders: one row per folder, and what the list shows while it has no
// folders to list: that the folder has none, or that they are still being asked for.

#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view NO_FOLDERS_IN_HERE = "No folders in here";
// The space above the state, from the top of the list's area.
inline constexpr float FOLDER_LIST_STATE_GAP = 110.0f;
inline constexpr float FOLDER_LIST_SPINNER_SIZE = 24.0f;
inline constexpr float FOLDER_ROW_HEIGHT = 30.0f;
inline constexpr float FOLDER_ROW_INSET = 10.0f;

enum class FolderListState : unsigned char { NoSubfolders, Loading };

// After FOLDER_LIST_STATE_GAP: NO_FOLDERS_IN_HERE in MUTED, or a spinner of
// FOLDER_LIST_SPINNER_SIZE in ACCENT.
void show_folder_list_state(FolderListState state);

// A row as wide as the layout: the folder icon and `name`, SURFACE behind it while hovered. In a
// disabled layout it is greyed and takes no click. `name` comes from the machine: it is shown,
// never read as a format, and also names the row's id.
Response show_folder_choice_row(std::string_view name);

} // namespace quorvel::desktop::kit

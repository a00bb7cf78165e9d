#pragma once
// What the list of a machine's folders shows while it has no folders to list: that the folder
// has none, or that they are still being asked for.

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view NO_FOLDERS_IN_HERE = "No folders in here";
// The space above the state, from the top of the list's area.
inline constexpr float FOLDER_LIST_STATE_GAP = 110.0f;
inline constexpr float FOLDER_LIST_SPINNER_SIZE = 24.0f;

enum class FolderListState : unsigned char { NoSubfolders, Loading };

// After FOLDER_LIST_STATE_GAP: NO_FOLDERS_IN_HERE in MUTED, or a spinner of
// FOLDER_LIST_SPINNER_SIZE in ACCENT.
void show_folder_list_state(FolderListState state);

} // namespace quorvel::desktop::kit

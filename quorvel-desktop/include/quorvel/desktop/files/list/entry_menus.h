#pragma once
// The context menus of the file list: on a row, what can be done with the selection; on the
// list's empty part, new entries, upload and refresh. The menus only choose which entries show
// and which are enabled; the page checks write access and running changes again when it applies
// the action, since the machine may change between the frame and the end of it.

#include "quorvel/desktop/files/page_actions/page_action.h"

#include "quorvel/desktop/kit/icons.h"

#include "quorvel/proto/agent_messages.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

inline constexpr float ENTRY_MENU_WIDTH = 200.0f;
inline constexpr float ENTRY_MENU_SPACING = 2.0f;

inline constexpr std::string_view MENU_OPEN = "Open";
inline constexpr std::string_view MENU_OPEN_AS_TEXT = "Open as text";
inline constexpr std::string_view MENU_DOWNLOAD = "Download\u2026";
inline constexpr std::string_view MENU_RENAME = "Rename\u2026";
inline constexpr std::string_view MENU_MOVE = "Move to\u2026";
inline constexpr std::string_view MENU_DELETE = "Delete\u2026";
inline constexpr std::string_view MENU_NEW_FOLDER = "New folder\u2026";
inline constexpr std::string_view MENU_NEW_TEXT_FILE = "New text file\u2026";
inline constexpr std::string_view MENU_COPY_PATH = "Copy path";
inline constexpr std::string_view MENU_UPLOAD = "Upload\u2026";
inline constexpr std::string_view MENU_REFRESH = "Refresh";

// What the row menu acts on, as the row saw it after the click that opened it.
struct RowMenuData {
  std::uint64_t selected_files = 0;
  std::uint64_t selected_bytes = 0;
  std::uint64_t selected_folders = 0;
  proto::FileKind kind = proto::FileKind::File;
  // For a file, whether the editor opens its name as text; true for every other kind.
  bool opens_as_text = true;
  // The machine may be written and no other folder is on its way.
  bool writable = false;
  // The folder's path joined with the entry's name.
  std::string full_path;
};

// One entry of a menu: a click or keyboard activation appends `action` and closes the menu. A
// disabled entry is drawn faded and takes no click.
void add_action_menu_item(bool enabled, kit::IconKind icon, std::string_view label,
                          PageActions& actions, PageAction action);
// "New folder…" and "New text file…".
void new_entry_menu_items(bool enabled, PageActions& actions);
// The row menu's entries, inside a popup that is open.
void entry_menu(const RowMenuData& data, PageActions& actions);
// The background menu's entries, inside a popup that is open.
void background_menu(bool writable, PageActions& actions);

} // namespace quorvel::desktop::files

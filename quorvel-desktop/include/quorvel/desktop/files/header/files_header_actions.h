#pragma once
// The Files page's actions in its page header, for the machine on show: Download of the
// selected files, Upload into the folder on show, the menu of new entries, the machine picker
// and the badges of administrator mode and read-only access. The row changes nothing itself: a
// click appends a page action to the frame's list, and every text it shows is computed anew
// from what it is given, so a stale hint can never outlive the state that made it.

#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/machines/machine_list.h"
#include "quorvel/desktop/files/page_actions/page_action.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

inline constexpr std::string_view DOWNLOAD_LABEL = "Download";
inline constexpr std::string_view DOWNLOAD_COUNT_FORMAT = "Download {}";
inline constexpr std::string_view UPLOAD_LABEL = "Upload";
inline constexpr std::string_view DOWNLOAD_TOOLTIP = "You choose where to save";
inline constexpr std::string_view UPLOAD_TOOLTIP = "Choose files, or drag them onto the window";
inline constexpr std::string_view NEW_ENTRY_TOOLTIP = "New folder or text file";
inline constexpr std::string_view FOLDERS_NOT_DOWNLOADABLE =
    "Folders cannot be downloaded. Open the folder and select the files in it.";
inline constexpr std::string_view SELECT_FILES_FIRST = "Select the files to download first";
inline constexpr std::string_view OPEN_FOLDER_FIRST = "Open a folder to upload to first";
inline constexpr std::string_view MACHINE_OFFLINE_FORMAT = "{} is offline";
inline constexpr std::string_view READ_ONLY_FORMAT =
    "The access rules let you read files on {}, not write them. Ask an admin of your network.";
inline constexpr std::string_view ADMINISTRATOR_BADGE = "Administrator";
inline constexpr std::string_view ADMINISTRATOR_FORMAT =
    "You can read and change everything on {}. The shield stops it.";
inline constexpr std::string_view READ_ONLY_BADGE = "Read only";

// The badges show only in a page wider than this, in points.
inline constexpr float HEADER_BADGES_FROM_WIDTH = 720.0f;
inline constexpr float NEW_ENTRY_MENU_WIDTH = 200.0f;
inline constexpr float MACHINE_PICKER_WIDTH = 270.0f;
// The machine button's name is cut at this share of the page's width, within the bounds below.
inline constexpr float MACHINE_NAME_SHARE = 0.16f;
inline constexpr float MACHINE_NAME_LEAST = 80.0f;
inline constexpr float MACHINE_NAME_MOST = 150.0f;

// What the row shows, derived from the state it is given at the start of every frame.
struct HeaderActionState {
  std::string download_label;
  bool download_usable = false;
  // Shown over Download while it is not usable.
  std::string download_hint;
  // Upload and New: the machine may be written, a folder is listed and no other is on its way.
  bool change_usable = false;
  std::string change_hint;
  std::string read_only_text;
  bool administrator = false;
  bool read_only = false;
};

// `offline_text` is the page's "{} is offline" for the machine.
HeaderActionState header_action_state(const MachineEntry& machine, const FolderBrowser& pane,
                                      std::string_view offline_text);

// The width at which the machine button cuts the name, for a page `width` points wide.
float machine_name_width(float width);

// The machine picker's part of the page's state: the list it offers and its search text.
struct HeaderPicker {
  const std::vector<MachineEntry>& machines;
  std::string& filter;
};

struct HeaderActionsInput {
  const MachineEntry& machine;
  const FolderBrowser& pane;
  std::string offline_text;
  // The width of the space given to the page, in points.
  float width = 0;
  HeaderPicker picker;
};

// Draws the row left to right into the header's action area; appends at most one action per
// click: `Download`, `Upload`, `Create`, or the picker's `ChooseMachine`.
void draw_files_transfer_bar(const HeaderActionsInput& input, PageActions& actions);

} // namespace quorvel::desktop::files

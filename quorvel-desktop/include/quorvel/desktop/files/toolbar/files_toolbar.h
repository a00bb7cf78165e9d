#pragma once
// The toolbar row of the Files page above the folder on show: Back, Forward, Up one folder and
// Refresh; the path area, showing the trail of folders or, while a path is typed, a path field;
// the filter field; the toggle for hidden entries; and, where it applies, the administrator
// toggle. It is drawn anew every frame. It edits the pane's filter text and its own fields in
// place; everything else it asks for is appended to the frame's page actions.
//
// The path entry:  Trail (no `path_edit`) --click, Ctrl+L--> Starting (`path_edit`, not yet
// focused) --next frame: focus, all selected--> Editing --field left--> Trail, with
// `GoToTyped` when Enter left it.

#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/page_actions/page_action.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

inline constexpr std::string_view BACK_TOOLTIP = "Back (Alt+Left)";
inline constexpr std::string_view FORWARD_TOOLTIP = "Forward (Alt+Right)";
inline constexpr std::string_view UP_TOOLTIP = "Up one folder (Backspace)";
inline constexpr std::string_view REFRESH_TOOLTIP = "Refresh (F5)";
inline constexpr std::string_view PATH_AREA_TOOLTIP = "Click to type a path (Ctrl+L)";
inline constexpr std::string_view FILTER_HINT = "Type to filter";
inline constexpr std::string_view SHOW_HIDDEN_TOOLTIP = "Show hidden files (Ctrl+H)";
inline constexpr std::string_view HIDE_HIDDEN_TOOLTIP = "Hide hidden files (Ctrl+H)";
inline constexpr std::string_view START_ADMIN_TOOLTIP = "Open as administrator";
inline constexpr std::string_view STOP_ADMIN_TOOLTIP = "Stop being administrator";

inline constexpr float TOOLBAR_HEIGHT = 32.0f;

// The page's fields that belong to the toolbar: one path entry for the whole page, not one per
// pane.
struct ToolbarFields {
  // Absent: the path area shows the trail; present: it is a field editing this text.
  std::optional<std::string> path_edit;
  // The path field has been given the keyboard focus since the entry began.
  bool path_edit_focused = false;
  // The filter field's id as drawn in the last frame, for the shortcut that focuses it.
  std::optional<ImGuiID> filter_field_id;
};

// What the page hands the toolbar each frame.
struct ToolbarInput {
  bool can_go_back = false;
  bool can_go_forward = false;
  // The pane's current folder.
  std::string path;
  // The machine allows administrator mode, or the pane is in it (so that it can be left).
  bool show_admin_toggle = false;
  // The page-wide choice to show hidden entries.
  bool show_hidden = false;
  // The pane holds an administrator password.
  bool admin_on = false;
  // The machine is online and no folder load is pending.
  bool admin_toggle_enabled = false;
};

// The toolbar's input as `browser` gives it, with what the page knows of the machine.
ToolbarInput toolbar_input(const FolderBrowser& browser, bool show_hidden, bool admin_possible,
                           bool machine_online);

// Draws the row at the layout's cursor across the free width, TOOLBAR_HEIGHT high, and leaves
// the cursor below it. `filter` is the pane's filter text, edited in place.
void draw_files_toolbar(const ToolbarInput& input, ToolbarFields& fields, std::string& filter,
                        PageActions& actions);

// An icon button with `tooltip`, drawn disabled (faded, taking no click) unless `enabled`;
// `action` is appended when it is activated and dropped otherwise. Returns the button's response.
kit::Response add_action_icon_button(PageActions& actions, bool enabled, kit::IconKind icon,
                                     std::string_view tooltip, PageAction action);

} // namespace quorvel::desktop::files

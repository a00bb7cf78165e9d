#pragma once
// The keys and extra mouse buttons of the Files page. Once a frame, before the toolbar is drawn
// (and never while the path field shows), the page hands the frame's input events to
// `take_files_shortcuts`: each press that is a shortcut appends its page action, or acts on the
// pane's browser, and is taken out of the events so that neither the filter field nor the list
// reads it as well; every other event stays where it was. What cannot be done among the events
// (the path field, moving typing into the filter field) is left in `ShortcutOutcome` for
// `apply_shortcut_outcome`.

#include "quorvel/desktop/files/browser/folder_browser.h"
#include "quorvel/desktop/files/page_actions/page_action.h"
#include "quorvel/desktop/files/toolbar/files_toolbar.h"
#include "quorvel/desktop/input/input_event.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop::files {

// The pointer's extra buttons as the window numbers them.
inline constexpr int BACK_MOUSE_BUTTON = 3;
inline constexpr int FORWARD_MOUSE_BUTTON = 4;

// The height of a page step of PageUp and PageDown, in points.
inline constexpr float PAGE_STEP_ROW_HEIGHT = 64.0f;

// What the page knows of the keyboard's focus this frame.
struct ShortcutFocus {
  // The focus is on the pane's list or on the filter field.
  bool list_keys_active = false;
  // The item with the keyboard focus, 0 when none has it.
  ImGuiID focused_id = 0;
  ImGuiID list_id = 0;
  // The rows PageUp and PageDown move, at least 1.
  std::int64_t page_rows = 1;
};

// What the events left for after them.
struct ShortcutOutcome {
  // Ctrl+L was pressed.
  bool start_path_edit = false;
  // Text typed while the list itself had the focus, in order.
  std::string typed;
};

// The rows of one PageUp or PageDown for `available_height` points left to the page.
std::int64_t page_step_rows(float available_height);

// Takes the Files page's shortcuts out of `events`, in order. The filter is `browser`'s filter
// text, which Escape may clear; the cursor keys set its `reveal_cursor`.
ShortcutOutcome take_files_shortcuts(std::vector<InputEvent>& events, const ShortcutFocus& focus,
                                     FolderBrowser& browser, PageActions& actions);

// After the events: Ctrl+L opens the path field on the pane's folder with all of it selected;
// text typed on the list, unless it is only white space, goes to the end of the filter (with a
// `Reapply`) and the keyboard focus moves into the filter field, the cursor after its last
// character. The typing is dropped when no machine is chosen or the filter field was never drawn.
void apply_shortcut_outcome(const ShortcutOutcome& outcome, bool machine_chosen,
                            FolderBrowser& browser, ToolbarFields& fields, PageActions& actions);

} // namespace quorvel::desktop::files

#pragma once
// What the button rows and bodies of modal dialogs share: Enter as a shortcut, the button that
// takes the keyboard focus when a dialog shows, the busy spinner beside the buttons, the box
// that says what went wrong, and whether the page under a dialog may read the keyboard.
//
//     show_modal_dialog("file-delete", title, 440, [&] {
//       ...body...;  show_error_box(*record.error);
//       focus_once(record.focus_pending);            // the next button takes the focus once
//       record.second = add_filled_button(...).clicked;
//       if (busy) { ImGui::SameLine(); show_dialog_spinner(); }
//     });
//
// Window thread only, while a frame is being built.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::desktop::kit {

// Enter or the keypad's Enter was pressed in this frame, whatever the modifiers, wherever the
// keyboard focus is.
bool enter_pressed();

// Enter or the keypad's Enter was pressed in this frame while no item holds the keyboard focus
// (none active, none showing a focus ring) and no menu or list is open: a focused field or
// button keeps Enter for itself.
bool enter_pressed_with_nothing_focused();

// While `pending`, the next item drawn takes the keyboard focus (shown with its ring), and
// `pending` is cleared. The person may move the focus away afterwards; it is not taken back.
void focus_once(bool& pending);
// The next item takes the keyboard focus when `item` differs from `focused_for`, which then
// remembers it: a dialog that shows again for another item gives the focus again.
void focus_once_for(std::optional<std::uint64_t>& focused_for, std::uint64_t item);

// `points` of space below the last item, whatever the layout's own spacing.
void space_of(float points);

// The busy spinner where a button row puts it: a square as high as a button, its arc turning.
void show_dialog_spinner();

// `text` in RED inside a red-tinted box (inner margins 12 by 8) as wide as the dialog,
// wrapped; the text is shown as it is.
void show_error_box(std::string_view text);

// Whether the window being drawn may read keys itself (ImGui::IsKeyPressed and the like): false
// while a modal dialog that this window is not part of is open, since a dialog holds back the
// clicks of the pages under it but not their reading of the keyboard.
bool page_takes_keys();
// Whether a modal dialog is on top in the window, whichever window is being drawn: then pages
// take no shortcut keys and give no keyboard focus back to their own widgets.
bool modal_dialog_open();

} // namespace quorvel::desktop::kit

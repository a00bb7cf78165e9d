#pragma once
// Who reads the keyboard in a frame. A widget that takes the frame's typing for itself (a
// terminal pane, the remote screen) removes the keyboard's events from the frame's input and
// from ImGui, and locks the keyboard to itself so that Tab, the arrows and Escape reach it
// instead of moving ImGui's focus.
//
// Window thread only, while a frame is being built.

#include <imgui.h>

namespace quorvel::desktop::kit {

// Takes every key, character, input-method text, copy, cut and paste event out of this frame's
// input list and ImGui's character queue, and holds every key as up for the rest of the frame;
// the pointer's and the focus's events stay.
void remove_keyboard_events();

// Tab, the four arrows and Escape leave ImGui's navigation alone in the next frames while the
// widget `id` keeps calling this each frame (the masks a text field sets while it is edited).
// Does nothing while another item is being used, a drag or a field. Other items stay hoverable
// and clickable.
void lock_keyboard_to(ImGuiID id);

// The item that holds the keyboard focus (ImGui's navigation focus), 0 when none does.
ImGuiID keyboard_focus();
// Gives `id`, an item of the current window drawn in this frame, the keyboard focus; a field
// being edited stops.
void give_keyboard_focus(ImGuiID id);

} // namespace quorvel::desktop::kit

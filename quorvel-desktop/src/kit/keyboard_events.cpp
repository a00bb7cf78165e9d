/*
 * Decides who receives the keyboard within a frame: it can drop the keyboard input altogether,
 * reserve navigation keys for one widget, or move ImGui's focus to a widget. The lock works
 * through ImGui's single active id, so it yields to whatever else is active.
 */
#include "quorvel/desktop/kit/keyboard_events.h"

#include "quorvel/desktop/kit/kit_context.h"

#include "quorvel/desktop/input/input_event.h"

#include <imgui_internal.h>

#include <vector>

namespace quorvel::desktop::kit {

namespace {

// The lock's own id beside the widget's, so that the widget's own pointer handling (a click, a
// drag) never finds itself active without a button held.
ImGuiID keyboard_lock_id(ImGuiID widget) {
  return combine_id(widget, "keyboard-lock");
}

} // namespace

void remove_keyboard_events() {
  KitContext& kit = kit_context();
  std::erase_if(kit.frame_input(), is_keyboard_event);
  ImGuiIO& io = ImGui::GetIO();
  io.InputQueueCharacters.resize(0);
  kit.hide_keys_for_frame(io);
}

void lock_keyboard_to(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  const ImGuiID lock = keyboard_lock_id(id);
  // Another active item, such as a drag under way, keeps its place and the lock is not taken.
  if (g.ActiveId != lock) {
    if (g.ActiveId != 0) {
      return;
    }
    ImGui::SetActiveID(lock, g.CurrentWindow);
    g.ActiveIdSource = ImGuiInputSource_Keyboard;
  }
  // ImGui drops an active id that is not kept alive, so the lock lasts only while this is called
  // each frame.
  ImGui::KeepAliveID(lock);
  // Other items can still be hovered while the lock is the active id.
  g.ActiveIdAllowOverlap = true;
  g.ActiveIdUsingNavDirMask |=
      (1U << ImGuiDir_Left) | (1U << ImGuiDir_Right) | (1U << ImGuiDir_Up) | (1U << ImGuiDir_Down);
  g.ActiveIdUsingNavInputMask |= (1U << ImGuiNavInput_Cancel);
  g.ActiveIdUsingKeyInputMask |= (ImU64{1} << ImGuiKey_Tab) | (ImU64{1} << ImGuiKey_Escape) |
                                 (ImU64{1} << ImGuiKey_LeftArrow) |
                                 (ImU64{1} << ImGuiKey_RightArrow) |
                                 (ImU64{1} << ImGuiKey_UpArrow) | (ImU64{1} << ImGuiKey_DownArrow);
}

ImGuiID keyboard_focus() {
  const ImGuiContext& g = *GImGui;
  // Without a focused window NavId is not reported, and 0 stands for no focus.
  return g.NavWindow != nullptr ? g.NavId : 0;
}

void give_keyboard_focus(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.CurrentWindow;
  // The widget's own lock survives, so focusing a widget again does not release its keys.
  if (g.ActiveId != 0 && g.ActiveId != keyboard_lock_id(id)) {
    ImGui::ClearActiveID();
  }
  ImGui::FocusWindow(window);
  // This comes after FocusWindow, which puts the window's last focused id in NavId. The id must
  // not be 0.
  ImGui::SetFocusID(id, window);
}

} // namespace quorvel::desktop::kit

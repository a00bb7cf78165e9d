#include "quorvel/desktop/kit/dialog_rows.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"

#include "control.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace quorvel::desktop::kit {

namespace {

bool key_pressed(ImGuiKey_ key) {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
}

// A menu, list or dialog is open above the window being drawn (one not drawn in the last
// frame nor this one is closed, though still on ImGui's stack).
bool popup_open_above() {
  const ImGuiContext& g = *GImGui;
  for (int level = g.BeginPopupStack.Size; level < g.OpenPopupStack.Size; ++level) {
    const ImGuiWindow* popup = g.OpenPopupStack[level].Window;
    if (popup != nullptr && (popup->Active || popup->WasActive)) {
      return true;
    }
  }
  return false;
}

} // namespace

bool enter_pressed() {
  return key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
}

bool enter_pressed_with_nothing_focused() {
  const ImGuiContext& g = *GImGui;
  // A field left with this very Enter is no longer active, but it held the keyboard when the
  // key came.
  const bool item_active = g.ActiveId != 0 || g.ActiveIdPreviousFrame != 0;
  const bool focus_shown = g.NavId != 0 && !g.NavDisableHighlight;
  return enter_pressed() && !item_active && !focus_shown && !popup_open_above();
}

void focus_once(bool& pending) {
  if (pending) {
    ImGui::SetKeyboardFocusHere();
    pending = false;
  }
}

void focus_once_for(std::optional<std::uint64_t>& focused_for, std::uint64_t item) {
  bool pending = focused_for != item;
  focus_once(pending);
  focused_for = item;
}

void space_of(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void show_dialog_spinner() {
  add_spinner(BUTTON_HEIGHT, ACCENT);
}

void show_error_box(std::string_view text) {
  const detail::TintedFrame frame(RED, 12, 8);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(RED));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

bool modal_dialog_open() {
  for (const ImGuiPopupData& popup : GImGui->OpenPopupStack) {
    const ImGuiWindow* dialog = popup.Window;
    // A dialog its caller stopped drawing is not on top.
    if (dialog != nullptr && (dialog->Active || dialog->WasActive) &&
        (dialog->Flags & ImGuiWindowFlags_Modal) != 0) {
      return true;
    }
  }
  return false;
}

bool page_takes_keys() {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.CurrentWindow;
  for (const ImGuiPopupData& popup : g.OpenPopupStack) {
    ImGuiWindow* dialog = popup.Window;
    // A dialog its caller stopped drawing holds nothing back.
    const bool shown = dialog != nullptr && (dialog->Active || dialog->WasActive);
    if (shown && (dialog->Flags & ImGuiWindowFlags_Modal) != 0 &&
        (window == nullptr || !ImGui::IsWindowChildOf(window, dialog, true))) {
      return false;
    }
  }
  return true;
}

} // namespace quorvel::desktop::kit

/*
 * Draws a gap, an optional note and a text button, and writes on each call whether the button was
 * clicked, so an earlier true in show_access is overwritten.
 */
#include "quorvel/desktop/people/access_note_row.h"

#include "quorvel/desktop/kit/buttons.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

void show_access_note_row(std::string_view note, bool& show_access) {
  ImGui::Dummy(ImVec2(0, 10));
  if (!note.empty()) {
    const float width = std::max(ImGui::GetContentRegionAvail().x - ACCESS_NOTE_BUTTON_ROOM, 1.0f);
    // The wrap position is a window x, not a width, so the cursor's x is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(note.data(), note.data() + note.size());
    ImGui::PopTextWrapPos();
  }
  show_access = kit::add_accent_text_button(SHOW_IN_ACCESS).clicked;
}

} // namespace quorvel::desktop

/*
 * Shows whether this device is in a network and offers the matching button: join when outside,
 * leave when inside. Leaving takes two steps, remembered between frames in a flag the caller owns.
 * Clicks append commands and do not leave the network themselves.
 */
#include "quorvel/desktop/page_parts/membership_section.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop {

std::string in_network_sentence(std::string_view network) {
  std::string sentence = "This device is in ";
  sentence += network;
  sentence += '.';
  return sentence;
}

void draw_membership_section(const MembershipSection& section) {
  if (section.network) {
    kit::add_colored_label(in_network_sentence(*section.network), kit::TEXT);
    draw_leave_network_row(section.confirming, section.commands);
    return;
  }
  kit::add_colored_label(NOT_IN_A_NETWORK, kit::MUTED);
  if (kit::add_filled_button(kit::NO_ICON, JOIN_A_NETWORK, kit::PRIMARY_BUTTON).clicked) {
    // Outside a network there is nothing to leave: what remains of the command is going back
    // to the first page.
    section.commands.push_back(command::LeaveNetwork{});
  }
}

// The first click sets `confirming` and the row still returns, so the Leave and Stay buttons
// appear on the next frame. Both of them clear the flag, which brings back the single button.
void draw_leave_network_row(bool& confirming, AppCommands& commands) {
  if (!confirming) {
    confirming = kit::add_filled_button(kit::NO_ICON, LEAVE_NETWORK, kit::SECONDARY_BUTTON).clicked;
    return;
  }
  if (kit::add_filled_button(kit::NO_ICON, LEAVE, kit::DANGER_BUTTON).clicked) {
    // Cleared along with the command, so a row drawn later starts again from the first question.
    confirming = false;
    commands.push_back(command::LeaveNetwork{});
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, STAY, kit::SECONDARY_BUTTON).clicked) {
    confirming = false;
  }
  ImGui::SameLine();
  // On the buttons' middle.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                       (kit::BUTTON_HEIGHT - ImGui::GetTextLineHeight()) / 2);
  kit::add_muted_text(NEW_INVITE_TO_COME_BACK);
}

} // namespace quorvel::desktop

/*
 * Draws the dialog that adds a machine by its ID and three pieces of a machine's settings, as
 * ImGui code that runs again for each frame. Nothing is carried out here: a click is written into
 * the struct the caller passed in, and the caller acts on it. Some answers are assigned anew in
 * each frame, others are raised and left for the caller to clear.
 */
#include "quorvel/desktop/dialogs/machine_dialogs.h"

#include "dialog_frame.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quorvel::desktop {

using dialogs_detail::show_command_box;
using dialogs_detail::space_of;

// The ID goes straight behind the constant, so any space between the two has to be part of
// TRUST_COMMAND_START.
std::string trust_command(const crypto::EndpointId& own_id) {
  return std::string(TRUST_COMMAND_START) + own_id.to_string();
}

bool show_add_by_id_dialog(AddByIdDialog& dialog) {
  return kit::show_modal_dialog(ADD_BY_ID_ID, ADD_BY_ID_TITLE, ADD_BY_ID_WIDTH, [&] {
    kit::add_colored_label(ADD_BY_ID_NOTE, kit::MUTED);
    show_command_box(SHOW_ID_COMMAND, "the command");
    show_command_box(trust_command(dialog.own_id), "the command");
    kit::add_labeled_text_field("Name", dialog.name, "web-1");
    kit::add_labeled_text_field("Machine ID", dialog.machine_id, "64 characters");
    space_of(6);
    const bool clicked = kit::add_filled_button(kit::NO_ICON, ADD, kit::PRIMARY_BUTTON).clicked;
    // Enter counts as the button too. The flag is assigned in each frame the content is drawn, so
    // a request stands for one frame and has to be read before the next.
    dialog.add = clicked || kit::enter_pressed_with_nothing_focused();
  });
}

void draw_show_logs_piece(MachineSettingsChoices& choices) {
  if (kit::add_filled_button(kit::IconKind::File, SHOW_LOGS, kit::SECONDARY_BUTTON).clicked) {
    // Raised on a click and not lowered here: the caller clears it once the request is taken.
    choices.show_logs = true;
  }
  kit::add_colored_label(choices.logs_explanation, kit::MUTED);
}

void draw_terminal_as_piece(MachineSettingsChoices& choices) {
  kit::add_colored_label(OPEN_A_TERMINAL_AS, kit::MUTED);
  for (std::size_t index = 0; index < choices.accounts.size(); ++index) {
    const std::string& account = choices.accounts[index];
    if (index > 0) {
      ImGui::SameLine();
    }
    // The index keeps the button IDs apart even if two accounts have the same text.
    ImGui::PushID(static_cast<int>(index));
    const kit::Response button =
        kit::add_filled_button(kit::IconKind::Terminal, account, kit::SECONDARY_BUTTON);
    ImGui::PopID();
    if (button.hovered) {
      const std::string hover =
          fmt::format(fmt::runtime(TERMINAL_AS_HOVER), choices.machine, account);
      // The text goes in as an argument, so a percent sign in a machine or account name is not
      // read as a format.
      ImGui::SetTooltip("%s", hover.c_str());
    }
    if (button.clicked) {
      choices.chosen_account = account;
    }
  }
}

void draw_connection_check_piece(MachineSettingsChoices& choices) {
  // Unlike show_logs, this is overwritten in each frame. While a check runs the button is disabled
  // and its label says so.
  choices.check = kit::add_enabled_button(!choices.checking, kit::NO_ICON,
                                          choices.checking ? CHECKING : CHECK_THE_CONNECTION,
                                          kit::SECONDARY_BUTTON)
                      .clicked;
}

} // namespace quorvel::desktop

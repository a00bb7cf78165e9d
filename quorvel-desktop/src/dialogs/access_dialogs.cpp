#include "quorvel/desktop/dialogs/access_dialogs.h"

#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/utf8_text.h"

#include "dialog_frame.h"

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_dialog_with_row;

bool rule_row_cancel_clicked() {
  return kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
}

void rule_row_spinner_while(bool busy) {
  if (busy) {
    next_in_row();
    kit::show_dialog_spinner();
  }
}

void show_remove_rule_row(RemoveRuleDialog& dialog) {
  dialog.remove =
      kit::add_enabled_button(!dialog.busy, kit::IconKind::Trash, REMOVE_RULE, kit::DANGER_BUTTON)
          .clicked;
  next_in_row();
  dialog.cancel = rule_row_cancel_clicked();
  rule_row_spinner_while(dialog.busy);
}

} // namespace

bool show_add_rule_dialog(AddRuleDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(ADD_RULE_ID, ADD_RULE_TITLE, ADD_RULE_WIDTH, body, [&] {
    const std::string_view reason = dialog.problem ? std::string_view(*dialog.problem) : SAVING;
    if (kit::add_enabled_button(dialog.enabled, kit::NO_ICON, SAVE_RULE, kit::PRIMARY_BUTTON,
                                reason)
            .clicked) {
      dialog.save = true;
    }
    next_in_row();
    dialog.cancel = rule_row_cancel_clicked();
    rule_row_spinner_while(dialog.busy);
  });
}

bool show_remove_rule_dialog(RemoveRuleDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(REMOVE_RULE_ID, REMOVE_RULE_TITLE, REMOVE_RULE_WIDTH, body,
                              [&] { show_remove_rule_row(dialog); });
}

bool show_remove_port_rule_dialog(RemoveRuleDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(REMOVE_PORT_RULE_ID, REMOVE_RULE_TITLE, REMOVE_RULE_WIDTH, body,
                              [&] { show_remove_rule_row(dialog); });
}

bool show_open_port_dialog(OpenPortDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(OPEN_PORT_ID, OPEN_PORT_TITLE, OPEN_PORT_WIDTH, body, [&] {
    const bool ready = !dialog.problem;
    const std::string_view reason = dialog.problem ? std::string_view(*dialog.problem) : "";
    const bool clicked =
        kit::add_enabled_button(ready, kit::NO_ICON, OPEN, kit::PRIMARY_BUTTON, reason).clicked;
    if (clicked || (ready && kit::enter_pressed_with_nothing_focused())) {
      dialog.open = true;
    }
    next_in_row();
    dialog.cancel = rule_row_cancel_clicked();
    if (dialog.problem && !base::trim_white_space(dialog.port).empty()) {
      kit::add_colored_label(*dialog.problem, kit::AMBER);
    }
  });
}

} // namespace quorvel::desktop

/*
 * Draws the dialogs for inviting a person and for confirming a change to one, and supplies the
 * texts of the confirmation. The caller builds a ConfirmPersonDialog and its title from the same
 * PersonChange, then shows the dialog frame by frame and reads create, confirm and cancel from the
 * struct. Both dialogs end their row with the same Cancel button and spinner.
 */
#include "quorvel/desktop/dialogs/people_dialogs.h"

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"

#include "dialog_frame.h"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_dialog_with_row;

// Ends the row for both dialogs. Cancel is assigned in each frame and stays clickable while busy;
// the spinner comes after it, so Cancel does not move when work starts.
void person_row_cancel_and_spinner(bool& cancel, bool busy) {
  next_in_row();
  cancel = kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
  if (busy) {
    next_in_row();
    kit::show_dialog_spinner();
  }
}

} // namespace

bool show_invite_dialog(InviteDialog& dialog, std::string_view title,
                        const std::function<void()>& body) {
  return show_dialog_with_row(INVITE_ID, title, INVITE_WIDTH, body, [&] {
    const bool enabled = dialog.enabled && !dialog.busy;
    // The fallback text fits the busy state. When dialog.enabled is false for another reason, the
    // caller has to give that reason.
    const std::string_view reason =
        dialog.reason ? std::string_view(*dialog.reason) : CREATING_THE_INVITE;
    const bool clicked =
        kit::add_enabled_button(enabled, kit::NO_ICON, CREATE_INVITE, kit::PRIMARY_BUTTON, reason)
            .clicked;
    // Enter is tested against enabled, because disabling the button does not stop the key. The
    // flag is only raised here, so the caller lowers it.
    if (clicked || (enabled && kit::enter_pressed_with_nothing_focused())) {
      dialog.create = true;
    }
    person_row_cancel_and_spinner(dialog.cancel, dialog.busy);
  });
}

// Only removal sets the danger mark; the other two leave it at the struct's default.
ConfirmPersonDialog confirm_person_dialog(PersonChange change) {
  switch (change) {
  case PersonChange::Remove:
    return {.label = "Remove person", .dangerous = true};
  case PersonChange::MakeAdmin:
    return {.label = "Make admin"};
  case PersonChange::MakeMember:
    return {.label = "Make member"};
  }
  return {};
}

std::string confirm_person_title(PersonChange change, std::string_view person) {
  switch (change) {
  case PersonChange::Remove:
    return fmt::format("Remove {}?", person);
  case PersonChange::MakeAdmin:
    return fmt::format("Make {} an admin?", person);
  case PersonChange::MakeMember:
    return fmt::format("Make {} a member?", person);
  }
  return {};
}

bool show_confirm_person_dialog(ConfirmPersonDialog& dialog, std::string_view title,
                                const std::function<void()>& body) {
  return show_dialog_with_row(CONFIRM_PERSON_ID, title, CONFIRM_PERSON_WIDTH, body, [&] {
    bool clicked = false;
    // The button reports through its last argument, so clicked has to start as false.
    kit::add_confirmation_button(!dialog.busy, dialog.label, dialog.dangerous, clicked);
    dialog.confirm = clicked || (!dialog.busy && kit::enter_pressed_with_nothing_focused());
    person_row_cancel_and_spinner(dialog.cancel, dialog.busy);
  });
}

} // namespace quorvel::desktop

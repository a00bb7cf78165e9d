/*
 * Draws the dialogs around signed rules: turning them on, entering or writing down a recovery
 * code, and adding a machine's network. Rows that need longer work build a task from the dialog,
 * start it on the app's runtime and keep it in dialog.task; later frames ask running() whether to
 * show buttons or a spinner. The other rows just leave a request in a slot, a command or a flag
 * for the caller. Errors are put in dialog.error, whose address goes to the dialog frame together
 * with the row.
 */
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"

#include "quorvel/mesh/rules/recovery_code.h"

#include "dialog_frame.h"

#include <fmt/format.h>

#include <imgui.h>

#include <utility>

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_dialog_with_row;

bool clicked(std::string_view label, const kit::ButtonStyle& style) {
  return kit::add_filled_button(kit::NO_ICON, label, style).clicked;
}

// False both when nothing was started and when the action has an outcome, so a finished or failed
// action allows a new start.
bool running(const std::optional<StartedAction>& task) {
  return task && std::holds_alternative<ActionSlot::Running>(task->slot->outcome());
}

void show_recovery_code_row(RecoveryCodeDialog& dialog, AppState& app,
                            const RecoveryCodeAction& action) {
  if (running(dialog.task)) {
    // A second start is impossible while the first runs: Enter in the field waits too.
    dialog.entered = false;
    kit::show_dialog_spinner();
  } else {
    const bool go_on = clicked(GO_ON, kit::PRIMARY_BUTTON);
    // The exchange takes the Enter and clears it in one step, so one key press starts one action
    // and not another in the next frame.
    if (go_on || std::exchange(dialog.entered, false)) {
      // The message of the last try goes away before the new one starts.
      dialog.error.reset();
      // The typed code is copied into the task and stays in the dialog, so it is still there if
      // the action fails.
      RecoveryCodeTask task{dialog.typed, app.node, dialog.value};
      replace_action(dialog.task, start_action(app.runtime, action(std::move(task)), app.repaint));
    }
  }
  next_in_row();
  // Cancel is drawn while the action runs as well, beside the spinner.
  dialog.cancel = clicked(CANCEL, kit::SECONDARY_BUTTON);
}

// Compares the typed text with the chosen groups of the code. A match sets matches and removes an
// old error; a mismatch leaves a message and the dialog goes on.
void check_typed_groups(WriteDownCodeDialog& dialog) {
  dialog.matches = mesh::recovery_code_matches(dialog.code, dialog.groups, dialog.typed);
  dialog.field_focused = dialog.matches;
  if (dialog.matches) {
    dialog.error.reset();
  } else {
    dialog.error = std::string(CODE_DOES_NOT_MATCH);
  }
}

void show_add_row(AddNetworkDialog& dialog, AppState& app, const AddNetworkAction& action) {
  const bool busy = running(dialog.task);
  // Three things hold the button back: an action under way, a forbidden network and a missing one.
  // The network is tested again after the click because it is dereferenced below.
  const bool enabled = !busy && !dialog.forbidden && dialog.network.has_value();
  if (kit::add_enabled_button(enabled, kit::NO_ICON, ADD_THIS_NETWORK, kit::PRIMARY_BUTTON)
          .clicked &&
      dialog.network) {
    // Looked up at the click and not when the dialog opens, so an ID that arrives in the meantime
    // is used and a second click can succeed.
    const std::optional<crypto::EndpointId> own_id = app.own_id();
    if (!own_id) {
      // The session has not told this device its ID yet; a click that did nothing at all would
      // leave the person guessing.
      dialog.error = std::string(OWN_ID_NOT_KNOWN_YET);
    } else {
      dialog.error.reset();
      // The values are given by position, so their order has to follow the fields of
      // AddNetworkTask.
      AddNetworkTask task{*own_id,
                          dialog.machine.name,
                          dialog.machine.id,
                          *dialog.network,
                          dialog.machine.system == WINDOWS_SYSTEM,
                          dialog.admins_use_all};
      replace_action(dialog.task, start_action(app.runtime, action(std::move(task)), app.repaint));
    }
  }
  next_in_row();
  // Asked again instead of using busy, because the click above may just have started the action.
  // The spinner then takes the place of Cancel in the same frame.
  if (running(dialog.task)) {
    // No Cancel button is drawn in this branch, so the flag is cleared by hand; otherwise an old
    // value would stay.
    dialog.cancel = false;
    kit::show_dialog_spinner();
  } else {
    dialog.cancel = clicked(CANCEL, kit::SECONDARY_BUTTON);
  }
}

// Stands in for the adding row when the network has no signed rules. Going on queues a command
// that shows the tab where they are decided, and either button closes the dialog.
void show_signed_rules_needed_row(AddNetworkDialog& dialog, AppState& app) {
  const bool go = clicked(GO_TO_WHO_DECIDES, kit::PRIMARY_BUTTON);
  next_in_row();
  const bool cancel = clicked(CANCEL, kit::SECONDARY_BUTTON);
  dialog.cancel = cancel;
  if (go) {
    app.commands.emplace_back(command::ShowNetworkTab{NetworkTab::WhoDecides});
  }
  if (go || cancel) {
    dialog.open = false;
  }
}

} // namespace

bool show_trust_on_dialog(TrustOnDialog& dialog, WhoDecidesSlot& slot,
                          const std::function<void()>& body) {
  return show_dialog_with_row(TRUST_ON_ID, TRUST_ON_TITLE, TRUST_ON_WIDTH, body, [&] {
    if (clicked(GO_ON, kit::PRIMARY_BUTTON)) {
      slot = TurnOnSignedRules{};
    }
    next_in_row();
    dialog.cancel = clicked(CANCEL, kit::SECONDARY_BUTTON);
  });
}

// This dialog and the recovering one below share their row. They differ in ID, title, width and
// the action the caller passes in.
bool show_trust_upgrade_dialog(RecoveryCodeDialog& dialog, AppState& app,
                               const RecoveryCodeAction& action,
                               const std::function<void()>& body) {
  return show_dialog_with_row(
      TRUST_UPGRADE_ID, TRUST_UPGRADE_TITLE, TRUST_UPGRADE_WIDTH, body,
      [&] { show_recovery_code_row(dialog, app, action); }, &dialog.error);
}

bool show_trust_recover_dialog(RecoveryCodeDialog& dialog, AppState& app,
                               const RecoveryCodeAction& action,
                               const std::function<void()>& body) {
  return show_dialog_with_row(
      TRUST_RECOVER_ID, TRUST_RECOVER_TITLE, TRUST_RECOVER_WIDTH, body,
      [&] { show_recovery_code_row(dialog, app, action); }, &dialog.error);
}

bool show_write_down_code_dialog(WriteDownCodeDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(
      TRUST_CODE_ID, TRUST_CODE_TITLE, TRUST_CODE_WIDTH, body,
      [&] {
        if (dialog.busy) {
          // Answers from before are dropped while busy, so an Enter or a click on the second
          // button is not acted on once the work ends. The early return leaves out both buttons.
          dialog.entered = false;
          dialog.second = false;
          kit::show_dialog_spinner();
          return;
        }
        const bool wrote = clicked(I_WROTE_IT_DOWN, kit::PRIMARY_BUTTON);
        if (wrote || std::exchange(dialog.entered, false)) {
          check_typed_groups(dialog);
        }
        next_in_row();
        // Only the label depends on the reason: LATER for a first code, CANCEL otherwise. Both end
        // up in dialog.second, so the caller has to look at the reason to know which was meant.
        const std::string_view second =
            dialog.reason == RecoveryCodeReason::FirstCode ? LATER : CANCEL;
        const kit::Response response =
            kit::add_filled_button(kit::NO_ICON, second, kit::SECONDARY_BUTTON);
        if (response.hovered) {
          ImGui::BeginTooltip();
          // Begin and end are passed because a string_view need not end in a zero byte.
          ImGui::TextUnformatted(WITHOUT_A_CODE.data(),
                                 WITHOUT_A_CODE.data() + WITHOUT_A_CODE.size());
          ImGui::EndTooltip();
        }
        dialog.second = response.clicked;
      },
      &dialog.error);
}

bool show_add_network_dialog(AddNetworkDialog& dialog, bool signed_rules, AppState& app,
                             const AddNetworkAction& action, const std::function<void()>& body) {
  const std::string title = fmt::format(fmt::runtime(ADD_NETWORK_TITLE), dialog.machine.name);
  return show_dialog_with_row(
      ADD_NETWORK_ID, title, ADD_NETWORK_WIDTH, body,
      [&] {
        // Chosen anew in each frame, so the row changes by itself if the rules become signed while
        // the dialog is open.
        if (signed_rules) {
          show_add_row(dialog, app, action);
        } else {
          show_signed_rules_needed_row(dialog, app);
        }
      },
      &dialog.error);
}

} // namespace quorvel::desktop

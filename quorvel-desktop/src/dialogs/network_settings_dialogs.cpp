/*
 * Draws the dialogs that change a network's settings: join keys, relays, company sign-in, DNS
 * records, HTTPS and what this computer offers to the network. Each dialog hands its body and a
 * row of buttons to show_dialog_with_row and returns what that returns. The row lambda turns
 * clicks into flags in the dialog struct, a pending change or a request in a slot, and the caller
 * does the real work. While the caller marks a dialog as busy, its confirming button is disabled
 * and a spinner stands at the end of the row, but Cancel still answers.
 */
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/labels.h"

#include "dialog_frame.h"

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_dialog_with_row;

bool cancel_clicked() {
  return kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
}

// The step to the next place in the row is taken only together with the spinner, so an idle row
// has no gap at its end.
void spinner_while(bool busy) {
  if (busy) {
    next_in_row();
    kit::show_dialog_spinner();
  }
}

} // namespace

// The one table of how each change looks: popup ID, title, width, button label and whether the
// button is a dangerous one. The title for RevokeKey still holds a {} placeholder, so it has to be
// formatted with the key's name before it is shown.
NetworkChangeLook network_change_look(NetworkChange change) {
  switch (change) {
  case NetworkChange::MakeKey:
    return {"make-key", "Make a join key", 460, "Make the key", false};
  case NetworkChange::RevokeKey:
    return {"revoke-key", "Revoke the key {}?", 460, "Revoke", true};
  case NetworkChange::OwnRelay:
    return {"own-relay", "A relay of your own", 460, "Use it", false};
  case NetworkChange::ClearRelays:
    return {"clear-relays", "Use the server's relays again?", 460, "Use the server's relays", true};
  case NetworkChange::CompanySignIn:
    return {"sso", "Company sign-in", 460, "Check and save", false};
  case NetworkChange::CompanySignInOff:
    return {"sso-off", "Turn company sign-in off?", 460, "Turn off", true};
  }
  // Reached only for a value that is none of the enumerators; the caller then gets an empty look.
  return {};
}

// The changes with a sentence are the same three that network_change_look marks as dangerous. The
// other three return nothing, and show_confirmation_body then draws nothing.
std::optional<std::string_view> confirmation_sentence(NetworkChange change) {
  switch (change) {
  case NetworkChange::RevokeKey:
    return "Nobody can join with it any more. Devices that already did stay in the network.";
  case NetworkChange::ClearRelays:
    return "Devices move back to the relays of your network's server within moments.";
  case NetworkChange::CompanySignInOff:
    return "Nobody can join by signing in with the provider any more. Devices already in the "
           "network stay.";
  // Listed by name instead of under a default label, so the compiler can warn when a new change is
  // added and not handled here.
  case NetworkChange::MakeKey:
  case NetworkChange::OwnRelay:
  case NetworkChange::CompanySignIn:
    return std::nullopt;
  }
  return std::nullopt;
}

void show_confirmation_body(NetworkChange change) {
  if (const std::optional<std::string_view> sentence = confirmation_sentence(change)) {
    kit::add_muted_text(*sentence);
  }
}

void show_remove_name_body(std::string_view text) {
  kit::add_muted_text(text);
}

// The label is copied into the dialog, which makes it a string of its own that the caller may
// replace while the dialog is open. show_network_change_dialog draws the label from the dialog,
// not from the look.
NetworkChangeDialog network_change_dialog(NetworkChange change) {
  const NetworkChangeLook look = network_change_look(change);
  return NetworkChangeDialog{.label = std::string(look.label), .dangerous = look.dangerous};
}

// The look supplies only the ID and the width here. The title comes from the caller, who can fill
// in placeholders, and the label and danger mark come from the dialog.
bool show_network_change_dialog(NetworkChange change, std::string_view title,
                                NetworkChangeDialog& dialog, const std::function<void()>& body) {
  const NetworkChangeLook look = network_change_look(change);
  return show_dialog_with_row(look.id, title, look.width, body, [&] {
    const bool clicked =
        kit::add_enabled_choice_button(!dialog.busy, dialog.label, dialog.dangerous).clicked;
    // The busy test is repeated for Enter because the disabled button holds back clicks, not keys.
    // Without it, Enter could confirm a second time while the first change is still running.
    dialog.confirm = clicked || (!dialog.busy && kit::enter_pressed_with_nothing_focused());
    next_in_row();
    dialog.cancel = cancel_clicked();
    spinner_while(dialog.busy);
  });
}

bool show_remove_name_dialog(RemoveNameDialog& dialog, std::string_view title,
                             std::optional<mesh::DnsChange>& pending,
                             const std::function<void()>& body) {
  return show_dialog_with_row(REMOVE_DNS_ID, title, REMOVE_DNS_WIDTH, body, [&] {
    if (kit::add_enabled_button(!dialog.busy, kit::IconKind::Trash, REMOVE, kit::DANGER_BUTTON)
            .clicked) {
      // Written only on a click, so a change already waiting in pending stays untouched in other
      // frames. The record is named by both its name and its target, since a name alone may not
      // tell two records apart. Enter does not confirm in this dialog.
      pending =
          mesh::DnsChange{mesh::DnsChange::RemoveRecord{dialog.record.name, dialog.record.to}};
    }
    next_in_row();
    dialog.cancel = cancel_clicked();
    spinner_while(dialog.busy);
  });
}

bool show_add_dns_dialog(std::string_view title, std::string_view label, DnsDialogRow& row,
                         const std::function<void()>& body,
                         const std::optional<std::string>& error) {
  return show_dialog_with_row(
      ADD_DNS_ID, title, ADD_DNS_WIDTH, body,
      [&] {
        const bool clicked =
            kit::add_enabled_button(!row.busy, kit::NO_ICON, label, kit::PRIMARY_BUTTON).clicked;
        // Enter comes from row.entered, which is set outside this function, and not from the check
        // for an unfocused window that the removing dialog uses. It counts only while the row is
        // not busy, and it is not cleared here.
        row.confirm = clicked || (!row.busy && row.entered);
        next_in_row();
        row.cancel = cancel_clicked();
        spinner_while(row.busy);
      },
      &error);
}

bool show_remove_dns_dialog(std::string_view title, DnsDialogRow& row,
                            const std::function<void()>& body,
                            const std::optional<std::string>& error) {
  return show_dialog_with_row(
      REMOVE_DNS_ID, title, REMOVE_DNS_WIDTH, body,
      [&] {
        const bool clicked =
            kit::add_enabled_button(!row.busy, kit::IconKind::Trash, REMOVE, kit::DANGER_BUTTON)
                .clicked;
        // No text field reports Enter in this dialog, so the key counts when nothing has the
        // focus, and again only while not busy.
        row.confirm = clicked || (!row.busy && kit::enter_pressed_with_nothing_focused());
        next_in_row();
        row.cancel = cancel_clicked();
        spinner_while(row.busy);
      },
      &error);
}

bool show_serve_https_dialog(ServeHttpsDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(SERVE_HTTPS_ID, SERVE_HTTPS_TITLE, SERVE_HTTPS_WIDTH, body, [&] {
    // The text that goes with the disabled button. Without a reason from the caller it falls back
    // to SAVING, so a caller that disables the button for anything else has to set dialog.reason.
    const std::string_view reason = dialog.reason ? std::string_view(*dialog.reason) : SAVING;
    if (kit::add_enabled_button(dialog.enabled, kit::NO_ICON, SERVE, kit::PRIMARY_BUTTON, reason)
            .clicked) {
      // Raised on a click and not lowered here, while cancel below is assigned in each frame. The
      // caller resets confirm after acting on it.
      dialog.confirm = true;
    }
    next_in_row();
    dialog.cancel = cancel_clicked();
  });
}

bool show_agent_off_dialog(AgentOffDialog& dialog, ThisComputerSlot& slot,
                           const std::function<void()>& body) {
  return show_dialog_with_row(AGENT_OFF_ID, AGENT_OFF_TITLE, AGENT_OFF_WIDTH, body, [&] {
    if (kit::add_filled_button(kit::NO_ICON, TURN_OFF, kit::DANGER_BUTTON).clicked) {
      // The request replaces whatever the slot held. The dialog itself is not marked in any way;
      // the caller learns of the click from the slot alone.
      slot = StopLettingNetworkIn{};
    }
    next_in_row();
    dialog.cancel = cancel_clicked();
  });
}

bool show_offer_network_dialog(OfferNetworkDialog& dialog, ThisComputerSlot& slot,
                               const std::function<void()>& body) {
  return show_dialog_with_row(
      OFFER_NETWORK_ID, OFFER_NETWORK_TITLE, OFFER_NETWORK_WIDTH, body, [&] {
        // dialog.network has two levels. The outer one says whether there is an answer about the
        // network at all and decides if the buttons work; the inner one may still be empty, which
        // ask handles.
        const bool enabled = dialog.network.has_value() && !dialog.busy;
        const auto ask = [&](OfferNetworkRequest::Kind kind) {
          // This dereference relies on enabled: both callers of ask sit behind buttons that are
          // disabled while the outer level is empty.
          if (const std::optional<proto::Subnet>& network = *dialog.network) {
            slot = OfferNetworkRequest{kind, *network};
          } else {
            // With no subnet inside there is nothing to ask for, so the slot is emptied, which
            // also drops a request that was still in it.
            slot.reset();
          }
        };
        if (kit::add_enabled_button(enabled, kit::NO_ICON, OFFER, kit::PRIMARY_BUTTON).clicked) {
          ask(OfferNetworkRequest::Kind::Offer);
        }
        // Stopping makes sense only for a network that is already offered. Otherwise the button is
        // left out, and Cancel moves up beside the first one.
        if (dialog.offered) {
          next_in_row();
          if (kit::add_enabled_button(enabled, kit::NO_ICON, STOP_OFFERING_IT,
                                      kit::SECONDARY_BUTTON)
                  .clicked) {
            ask(OfferNetworkRequest::Kind::StopOffering);
          }
        }
        next_in_row();
        dialog.cancel = cancel_clicked();
        spinner_while(dialog.busy);
      });
}

} // namespace quorvel::desktop

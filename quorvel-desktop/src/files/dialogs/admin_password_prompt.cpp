/*
 * Asks for a machine's administrator password in an ImGui dialog and hands the typed text to the
 * caller once. Opening puts an empty buffer into the prompt, and the show call draws the dialog
 * for as long as that buffer exists. A confirmation moves the text out, while a cancel or a close
 * wipes it; both leave prompt.password empty, which is what marks the prompt as closed.
 */
#include "quorvel/desktop/files/dialogs/admin_password_prompt.h"

#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float PASSWORD_NOTE_GAP = 4.0f;

// Far above any password typed by hand, so that the field's edits never reallocate the text and
// leave an unwiped copy behind in freed memory.
constexpr std::size_t PASSWORD_ROOM = 256;

void password_gap(float points) {
  // Dummy brings an ItemSpacing.y of its own, so that much is taken off: 4 points with a spacing
  // of 3 give an item 1 point high.
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

} // namespace

void open_admin_password_prompt(AdminPasswordPrompt& prompt, const crypto::EndpointId& machine,
                                bool refused) {
  // Wipes a password left from an earlier round before emplace replaces its buffer.
  close_admin_password_prompt(prompt);
  prompt.machine = machine;
  prompt.password.emplace();
  prompt.password->reserve(PASSWORD_ROOM);
  prompt.refused = refused;
  prompt.focused = false;
}

void close_admin_password_prompt(AdminPasswordPrompt& prompt) {
  if (prompt.password) {
    kit::wipe_secret_text(*prompt.password);
    prompt.password.reset();
  }
  // The id is 0 until the field has been drawn once, and then there is no field text to forget.
  if (prompt.field_id != 0) {
    kit::forget_field_text(prompt.field_id);
  }
}

std::optional<std::string> show_admin_password_prompt(AdminPasswordPrompt& prompt,
                                                      std::string_view machine_name) {
  if (!prompt.password) {
    return std::nullopt;
  }
  // The row only asks whether something was typed: it gets a stand-in, so that the password
  // itself stays in the prompt's one buffer.
  AdminPasswordDialog row;
  std::string& typed = *prompt.password;
  const bool open = show_admin_password_dialog(row, machine_name, [&] {
    kit::add_muted_label(fmt::format(fmt::runtime(ADMIN_PASSWORD_EXPLAINED), machine_name));
    password_gap(PASSWORD_NOTE_GAP);
    if (prompt.refused) {
      kit::show_error_box(fmt::format(fmt::runtime(ADMIN_PASSWORD_REFUSED), machine_name));
      password_gap(PASSWORD_NOTE_GAP);
    }
    // Focus is asked for once per opening, just before the field, because SetKeyboardFocusHere
    // aims at the next item.
    if (!prompt.focused) {
      prompt.focused = true;
      ImGui::SetKeyboardFocusHere();
    }
    prompt.field_id = kit::add_password_field(typed, PASSWORD_HINT).id;
    if (ImGui::IsItemDeactivated() && kit::enter_pressed()) {
      row.proceed = true;
    }
    row.password.assign(typed.empty() ? "" : "*");
  });
  if (open && row.proceed) {
    // Moving hands the reserved buffer itself to the caller instead of copying the password;
    // wiping it is then up to the caller.
    std::string chosen = std::move(typed);
    prompt.password.reset();
    kit::forget_field_text(prompt.field_id);
    return chosen;
  }
  if (!open || row.cancel) {
    close_admin_password_prompt(prompt);
  }
  return std::nullopt;
}

bool reopen_when_refused(AdminPasswordPrompt& prompt, const crypto::EndpointId& machine,
                         const files::FileErrorText& failure) {
  if (failure.kind != files::FileErrorKind::AdminPasswordRejected) {
    return false;
  }
  open_admin_password_prompt(prompt, machine, true);
  return true;
}

} // namespace quorvel::desktop

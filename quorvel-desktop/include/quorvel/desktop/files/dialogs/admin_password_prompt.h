#pragma once
// The question for the password of a machine's account before the Files page acts there as the
// administrator. The typed password lives in the prompt only while the dialog is open; it is
// moved out to the page when confirmed and wiped when the dialog is cancelled, and no formatter
// exists for the prompt, so it never reaches a log or a debug text.
//
//     page opens it (administrator mode asked for, or the machine refused the last password)
//     every frame: show_admin_password_prompt -> the password to use, once
//     a listing as administrator refused:  reopen_when_refused

#include "quorvel/desktop/files/paths/file_error_text.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/crypto/endpoint_id.h"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// "{0}" is the machine's name, twice.
inline constexpr std::string_view ADMIN_PASSWORD_EXPLAINED =
    "Type the password of the account Quorvel uses on {0}, as for sudo. It goes straight to {0}, "
    "encrypted, and is kept only until you stop being administrator or close Quorvel.";
// "{}" is the machine's name.
inline constexpr std::string_view ADMIN_PASSWORD_REFUSED = "{} did not accept that password.";
inline constexpr std::string_view PASSWORD_HINT = "Password";

struct AdminPasswordPrompt {
  crypto::EndpointId machine;
  // Present while the dialog is open: what has been typed.
  std::optional<std::string> password;
  // The machine refused the previous password.
  bool refused = false;
  // The field has taken the keyboard focus once.
  bool focused = false;
  // The field's id, under which the toolkit keeps its copies of the text until they are wiped.
  ImGuiID field_id = 0;
};

// Opens the dialog for `machine` with an empty password, wiping one still typed.
void open_admin_password_prompt(AdminPasswordPrompt& prompt, const crypto::EndpointId& machine,
                                bool refused);
// Closes the dialog; the typed password is overwritten before it goes.
void close_admin_password_prompt(AdminPasswordPrompt& prompt);

inline bool admin_prompt_open_for(const AdminPasswordPrompt& prompt,
                                  const crypto::EndpointId& machine) {
  return prompt.password.has_value() && prompt.machine == machine;
}

// Draws the open dialog. Returns the password once the person confirms a non-empty one
// ("Continue" or Enter); the dialog is then closed. Cancel, Escape or a click beside the dialog
// close it and drop the password. `machine_name` is shown, never read as a format.
std::optional<std::string> show_admin_password_prompt(AdminPasswordPrompt& prompt,
                                                      std::string_view machine_name);

// After a request of `machine` made as the administrator failed with `failure`: when the
// machine refused the password, opens the dialog again with the refused flag and returns true.
bool reopen_when_refused(AdminPasswordPrompt& prompt, const crypto::EndpointId& machine,
                         const files::FileErrorText& failure);

} // namespace quorvel::desktop

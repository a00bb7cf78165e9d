#pragma once
// The welcome screen, in place of the rail and the pages while this device cannot use a
// network: sign in with an e-mail code or in the browser, join with a ticket, wait for an
// admin's approval, see what failed, or go on without a network. It draws from the frame's
// session snapshot and its `WelcomeState` (which holds what is typed) and returns what the
// person asked for: the App's commands, an address to open in the browser, a text to copy.

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/this_computer/welcome_state.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <functional>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

struct WelcomeView {
  const SessionState& session;
  // This device's id, for the check code an admin compares.
  crypto::EndpointId own_id;
};

struct WelcomeAsked {
  AppCommands commands;
  // The sign-in page, to open through the browser check.
  std::optional<std::string> open_address;
  std::optional<std::string> copy_text;
};

// Whether the code field holds a whole code: exactly 8 digits, whatever else is between them.
bool is_whole_sign_in_code(std::string_view code);

// Draws the logo, the tagline, the card of the session's phase and the footer's links.
WelcomeAsked draw_welcome_screen(WelcomeState& welcome, const WelcomeView& view);

inline constexpr std::string_view SIGN_IN_PAGE_NOT_OPENED = "Could not open the sign-in page";

// Opens an address in the browser; the mesh's check lets only http and https through.
using OpenInBrowser = std::function<base::Result<void>(std::string_view address)>;

// Queues the commands, copies the text with `copy`, and opens the sign-in page with `open`: the
// address comes from the control plane, so one that `open` refuses (another scheme than http or
// https) is a red toast and nothing is opened.
void apply_welcome_asked(WelcomeAsked asked, AppCommands& commands, Toasts& toasts,
                         const std::function<void(const std::string&)>& copy,
                         const OpenInBrowser& open);

} // namespace quorvel::desktop

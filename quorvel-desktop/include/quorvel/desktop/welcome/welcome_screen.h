#pragma once
// The welcome screen, in place of the rail and the pages while this device cannot use a
// network: sign in with an e-mail code or in the browser, join with a ticket, wait for an
// admin's approval, see what failed, or go on without a network. It draws from the frame's
// session snapshot and its `WelcomeState` (which holds what is typed) and returns what the
// person asked for: the App's commands, an address to open in the browser, a text to copy.

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/here/welcome_state.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/crypto/endpoint_id.h"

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

} // namespace quorvel::desktop

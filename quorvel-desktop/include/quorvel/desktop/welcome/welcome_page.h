#pragma once
// The welcome screen as the App holds it: what it keeps between frames, when it stands in front
// of the rail and the pages, and the dialog its footer asks for.
//
//     frame:  draw_welcome_screen(state, view) -> WelcomeAsked -> apply_welcome_asked(...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/this_computer/welcome_state.h"

#include <optional>

namespace quorvel::desktop {

// The dialog that takes the network back with its recovery code.
struct RecoveryDialog {};

struct WelcomePage {
  WelcomeState state;
  std::optional<RecoveryDialog> recovery;
};

// Whether the welcome screen stands in front of the pages: until the pages are chosen, while
// this device is no member of a network or one without access.
bool welcome_shown(const PageChoice& shown, const SessionState& session);

// The screen's part of the frame: drawn from the session, what was asked carried out (the text
// copied to the clipboard, the sign-in page opened in the browser).
void show_welcome(WelcomePage& page, PageContext& context);
// The recovery dialog opened.
void take_command(WelcomePage& page, command::AdminsLost& command, PageContext& context);

} // namespace quorvel::desktop

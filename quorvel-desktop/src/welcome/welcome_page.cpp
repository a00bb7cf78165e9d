/*
 * Decides when the welcome screen is shown, draws it, and passes what the person asked for to the
 * app's commands, toasts, clipboard and browser.
 */
#include "quorvel/desktop/welcome/welcome_page.h"

#include "quorvel/desktop/welcome/welcome_screen.h"

#include "quorvel/mesh/sign_in/sign_in.h"

#include <imgui.h>

namespace quorvel::desktop {

bool welcome_shown(const PageChoice& shown, const SessionState& session) {
  if (shown.chosen) {
    return false;
  }
  // An unknown device counts as having access, so a member does not see this screen merely because
  // `this_device` is not filled in.
  const bool has_access =
      !session.this_device || session.this_device->status == proto::DeviceStatus::Active;
  return !(session.phase.is_member() && has_access);
}

void show_welcome(WelcomePage& page, PageContext& context) {
  WelcomeAsked asked =
      draw_welcome_screen(page.state, WelcomeView{context.state.session, context.device_id});
  apply_welcome_asked(
      std::move(asked), context.state.commands, context.state.toasts,
      [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); },
      mesh::open_sign_in_page_in_browser);
}

void take_command(WelcomePage& page, command::AdminsLost&, PageContext&) {
  page.recovery.emplace();
}

} // namespace quorvel::desktop

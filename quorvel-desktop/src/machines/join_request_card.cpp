/*
 * Draws the card that asks the viewer to answer a device's request to join or come back. The title
 * and warning are built by functions that draw nothing, and the card puts them above the device's
 * code and the answer buttons. It changes no state itself: the button choice goes back to the
 * caller.
 */
#include "quorvel/desktop/machines/join_request_card.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/page_parts/waiting_device_code.h"

#include <fmt/format.h>

#include <imgui.h>

namespace quorvel::desktop {

namespace {

constexpr float JOIN_CARD_BUTTON_SPACE = 4;

// Wrapped at the available width in one colour; the texts hold names from the network, so
// they are never a format string.
void wrapped_line(std::string_view text, kit::Colour colour) {
  const kit::TextSection section[] = {{std::string(text), kit::BODY_FONT, colour}};
  kit::add_laid_out_label(kit::layout_sections(section, ImGui::GetContentRegionAvail().x));
}

} // namespace

std::string join_request_title(const JoinRequest& request) {
  // The wording is picked at run time, hence fmt::runtime. The device's name goes in as an
  // argument, so braces in it are printed as they are.
  return fmt::format(fmt::runtime(request.comes_back ? WANTS_TO_COME_BACK : WANTS_TO_JOIN),
                     request.name);
}

std::string join_request_warning(const JoinRequest& request, const JoinRequestViewer& viewer) {
  if (!viewer.is_admin) {
    return std::string(SIGNED_IN_AS_YOU_MEMBER);
  }
  // This test has to stay ahead of the last return, which dereferences the email.
  if (!request.email) {
    return std::string(SOMEONE_USED_AN_INVITE);
  }
  if (request.email == viewer.email) {
    return std::string(SIGNED_IN_AS_YOU);
  }
  return fmt::format(SOMEONE_ELSE_SIGNED_IN, *request.email);
}

WaitingChoice show_join_request_card(const JoinRequest& request, const JoinRequestViewer& viewer,
                                     bool answering) {
  kit::add_heading(join_request_title(request));
  wrapped_line(join_request_warning(request, viewer), kit::MUTED);
  if (request.becomes_admin) {
    wrapped_line(BECOMES_ADMINS_DEVICE, kit::AMBER);
  }
  kit::add_muted_label(IT_MUST_SHOW_THIS_CODE);
  ImGui::SameLine(0, WAITING_CODE_GAP);
  kit::add_colored_label(request.code, kit::ACCENT);
  ImGui::Dummy(ImVec2(0, JOIN_CARD_BUTTON_SPACE));
  return show_waiting_device_actions(request.comes_back, answering);
}

} // namespace quorvel::desktop

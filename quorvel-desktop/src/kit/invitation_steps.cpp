/*
 * Draws the muted install step with the download link on the same line, showing the given address
 * as the link's hover text and returning whether the link was clicked.
 */
#include "quorvel/desktop/kit/invitation_steps.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/link_label.h"
#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop::kit {

std::string_view download_page_address() {
  return QUORVEL_DOWNLOAD_PAGE;
}

bool show_install_step_with_link(std::string_view address) {
  ImGui::PushFont(kit_context().fonts().find(BODY_FONT).font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  // The end pointer is passed because a string_view need not end in a null character.
  ImGui::TextUnformatted(INSTALL_STEP.data(), INSTALL_STEP.data() + INSTALL_STEP.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine(0.0f, INSTALL_STEP_LINK_GAP);
  return add_link_label(DOWNLOAD_PAGE_LINK, BODY_FONT, ACCENT, address).clicked;
}

} // namespace quorvel::desktop::kit

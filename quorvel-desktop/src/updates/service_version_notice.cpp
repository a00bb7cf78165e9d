/*
 * Puts both versions in one muted line with a text button beside it, and returns true in the frame
 * in which that button is clicked.
 */
#include "quorvel/desktop/updates/service_version_notice.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"

#include <fmt/format.h>
#include <imgui.h>

namespace quorvel::desktop {

bool show_service_version_notice(std::string_view service_version, std::string_view app_version) {
  kit::add_muted_text(fmt::format(fmt::runtime(SERVICE_IS_OLDER), service_version, app_version));
  ImGui::SameLine();
  return kit::add_accent_text_button(UPDATE_IT).clicked;
}

} // namespace quorvel::desktop

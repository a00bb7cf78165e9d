#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>
#include <imgui.h>

#include <string>

namespace quorvel::desktop {

void draw_page_not_in_build(Page page) {
  const std::string text = fmt::format(fmt::runtime(NOT_IN_BUILD_FORMAT), page_title(page));
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

} // namespace quorvel::desktop

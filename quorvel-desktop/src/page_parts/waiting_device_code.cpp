/*
 * Draws a prompt followed by the check code made from a device's endpoint id, in the monospace
 * font and accent colour. The code stays on the prompt's line if it fits and otherwise moves below
 * it.
 */
#include "quorvel/desktop/page_parts/waiting_device_code.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/rules/check_code.h"

#include <imgui.h>

#include <string>

namespace quorvel::desktop {

void draw_waiting_device_code_line(const crypto::EndpointId& id) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(WAITING_CODE_GAP, ImGui::GetStyle().ItemSpacing.y));
  kit::add_muted_text(IT_MUST_SHOW_THIS_CODE);
  const std::string code = mesh::format_check_code(id.bytes());
  // Pushed before measuring, since CalcTextSize uses the current font; the width would otherwise
  // be that of another face.
  ImGui::PushFont(kit::kit_context().fonts().find(kit::MONOSPACE_FONT).font);
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize(code.c_str()).x) {
    // Takes back the SameLine above.
    ImGui::NewLine();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::ACCENT));
  ImGui::TextUnformatted(code.data(), code.data() + code.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop

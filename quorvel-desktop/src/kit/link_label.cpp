/*
 * Draws text that acts as a link: it measures the text, makes a control of that size, then paints
 * the focus ring, the text and an optional tooltip over it. The response is returned even when
 * nothing is painted.
 */
#include "quorvel/desktop/kit/link_label.h"

#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <string>

namespace quorvel::desktop::kit {

Response add_link_label(std::string_view text, FontKey font, Colour colour,
                        std::string_view hover_text) {
  const ImVec2 size = measure_text(text, font);
  const auto [response, visible] = detail::add_control(detail::id_of(text), size);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_focus_ring(painter, response);
  // The extra 1 gives the text slightly more room than it was measured to need.
  paint_text_job(painter, response.min.x, detail::centre_of(response).y, size.x + 1, text, font,
                 colour);
  detail::point_while_hovered(response);
  if (response.hovered && !hover_text.empty()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(hover_text.data(), hover_text.data() + hover_text.size());
    ImGui::EndTooltip();
  }
  return response;
}

} // namespace quorvel::desktop::kit

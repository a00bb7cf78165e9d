/*
 * Draws small pieces of the activity page with the kit's widgets: a detail value, search progress
 * and a warning line.
 */
#include "quorvel/desktop/activity/activity_labels.h"

#include "quorvel/desktop/activity/activity_texts.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <imgui.h>

#include <algorithm>
#include <string>

namespace quorvel::desktop {

void draw_detail_value(float available, std::string_view text, kit::Colour colour) {
  // Takes 120 off the available width and stops at 0: 300 gives 180, and 100 gives 0 rather than a
  // negative layout width.
  const float width = std::max(0.0f, available - 120.0f);
  const std::vector<kit::TextSection> sections{
      {std::string(text), {kit::FontFamily::Proportional, 12.5f}, colour}};
  const kit::TextLayout layout = kit::layout_sections(sections, width);
  kit::add_laid_out_label(layout);
}

void draw_search_progress(std::uint64_t checked, bool counted) {
  kit::add_spinner(16, kit::MUTED);
  // Until counted is set the spinner stands alone, so no number is shown too early.
  if (counted) {
    ImGui::SameLine();
    kit::add_colored_label(search_progress_text(checked), kit::MUTED);
  }
}

void draw_warning_line(std::string_view text) {
  kit::add_icon(kit::IconKind::Warning, 18, kit::AMBER);
  ImGui::SameLine();
  kit::add_colored_label(kit::make_sentence(text), kit::TEXT);
}

} // namespace quorvel::desktop

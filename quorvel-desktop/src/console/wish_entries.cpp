/*
 * Draws the entries of a wish one below the other: an optional badge, the title, an optional code
 * and indented detail lines.
 */
#include "quorvel/desktop/console/wish_entries.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/website/wish_text.h"

#include <imgui.h>

namespace quorvel::desktop::console {

void draw_wish_entry(const mesh::WishView& view) {
  ImGui::Dummy({0.0f, WISH_ENTRY_GAP});
  const std::string title = mesh::make_wish_sentence(view.title);
  if (view.stands_out) {
    kit::add_pill_badge(STANDS_OUT_BADGE, kit::AMBER);
    ImGui::SameLine();
  }
  kit::add_colored_label(title, view.stands_out ? kit::AMBER : kit::TEXT);
  if (view.code) {
    kit::add_colored_label(ITS_CODE, kit::MUTED);
    ImGui::SameLine();
    kit::show_code_text(*view.code);
  }
  for (const std::string& line : view.lines) {
    ImGui::Indent(WISH_LINE_INDENT);
    kit::add_muted_text(line);
    ImGui::Unindent(WISH_LINE_INDENT);
  }
}

void draw_wish_entries(std::span<const mesh::WishView> views) {
  for (const mesh::WishView& view : views) {
    // The entry's address serves as its ID, which keeps entries with equal text apart. It stays
    // the same between frames as long as the views are not moved.
    ImGui::PushID(&view);
    draw_wish_entry(view);
    ImGui::PopID();
  }
}

} // namespace quorvel::desktop::console

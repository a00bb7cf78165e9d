#include "quorvel/desktop/help/release_notes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"

#include <imgui.h>

namespace quorvel::desktop {

namespace {

void label(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

} // namespace

kit::Colour release_section_colour(std::string_view name) {
  if (name == "New") {
    return kit::ACCENT;
  }
  if (name == "Fixed") {
    return kit::GREEN;
  }
  return kit::TEXT;
}

void show_release_notes(const ReleaseNotes& notes) {
  const kit::KitContext& kit = kit::kit_context();
  ImGui::PushFont(kit.fonts().find(kit::HEADING_FONT).font);
  label(notes.title, kit::TEXT);
  ImGui::PopFont();
  for (const ReleaseSection& section : notes.sections) {
    ImGui::Dummy(ImVec2(0, 8));
    const kit::Colour colour = release_section_colour(section.name);
    ImGui::PushFont(kit.fonts().find(kit::BODY_SEMIBOLD_FONT).font);
    label(section.name, colour);
    ImGui::PopFont();
    for (const std::string& item : section.items) {
      kit::add_list_item("\u2022", colour, item);
    }
  }
}

} // namespace quorvel::desktop

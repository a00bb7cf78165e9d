#include "quorvel/desktop/help/release_notes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"

#include <imgui.h>

namespace quorvel::desktop::kit {

namespace {

void label(std::string_view text, Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

} // namespace

Colour release_section_colour(std::string_view name) {
  if (name == "New") {
    return ACCENT;
  }
  if (name == "Fixed") {
    return GREEN;
  }
  return TEXT;
}

void show_release_notes(const ReleaseNotes& notes) {
  const KitContext& kit = kit_context();
  ImGui::PushFont(kit.fonts().find(HEADING_FONT).font);
  label(notes.title, TEXT);
  ImGui::PopFont();
  for (const ReleaseSection& section : notes.sections) {
    ImGui::Dummy(ImVec2(0, 8));
    const Colour colour = release_section_colour(section.name);
    ImGui::PushFont(kit.fonts().find(BODY_SEMIBOLD_FONT).font);
    label(section.name, colour);
    ImGui::PopFont();
    for (const std::string& item : section.items) {
      label("\u2022", colour);
      ImGui::SameLine();
      ImGui::PushTextWrapPos(0.0f);
      label(item, MUTED);
      ImGui::PopTextWrapPos();
    }
  }
}

} // namespace quorvel::desktop::kit

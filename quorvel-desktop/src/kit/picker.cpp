/*
 * Draws a combo box over a list of entries and gives back the index of the one clicked in this
 * frame, or nothing. The closed box shows the current entry's label, or the muted prompt when no
 * entry is current. The search text and the mark that the field was focused live in the kit's
 * memory between frames, under ids derived from the salt. Both are dropped while the list is
 * closed, so each opening starts with an empty search.
 */
#include "quorvel/desktop/kit/picker.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <imgui.h>

namespace quorvel::desktop::kit::detail {

std::optional<std::size_t> pick_index(std::string_view id_salt, float width,
                                      std::string_view prompt,
                                      std::span<const PickerEntry> entries) {
  KitContext& kit = kit_context();
  const ImGuiID search_id =
      combine_id(ImGui::GetID(id_salt.data(), id_salt.data() + id_salt.size()), "search");
  const ImGuiID focus_id = combine_id(search_id, "focus");

  std::string button_text(prompt);
  Colour button_colour = MUTED;
  for (const PickerEntry& entry : entries) {
    if (entry.current) {
      button_text = std::string(entry.label);
      button_colour = TEXT;
      break;
    }
  }
  const std::string combo_id = "##" + std::string(id_salt);
  ImGui::SetNextItemWidth(width);
  // Applies to the next window begun, which is the combo's popup, so it has to come before
  // BeginCombo.
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, PICKER_LIST_HEIGHT));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(button_colour));
  const bool open = ImGui::BeginCombo(combo_id.c_str(), button_text.c_str());
  ImGui::PopStyleColor();
  if (!open) {
    kit.memory().forget(search_id);
    kit.memory().forget(focus_id);
    return std::nullopt;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  std::string& search = kit.memory().get_or_make<std::string>(search_id);
  if (entries.size() > PICKER_CHOICES_WITHOUT_SEARCH) {
    // Focus is asked for only in the first frame after opening; asking in each frame would keep
    // pulling it back to the search field.
    if (kit.memory().get<bool>(focus_id) == nullptr) {
      ImGui::SetKeyboardFocusHere();
      kit.memory().set(focus_id, true);
    }
    add_text_field(search, SEARCH_HINT);
  }
  const std::string query = base::lower_case(base::trim_white_space(search));
  std::optional<std::size_t> picked;
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // In a short list the search field isn't drawn, the query stays empty and no entry is skipped.
    if (!query.empty() && base::lower_case(entries[i].label).find(query) == std::string::npos) {
      continue;
    }
    any = true;
    // The index keeps entries with equal labels apart. It is the place in `entries`, not among the
    // matches, so a search doesn't change an entry's id.
    ImGui::PushID(static_cast<int>(i));
    const std::string label(entries[i].label);
    if (ImGui::Selectable(label.c_str(), entries[i].current, 0, ImVec2(0, 28))) {
      picked = i;
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  if (!any) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
    ImGui::TextUnformatted(NOTHING_MATCHES.data(), NOTHING_MATCHES.data() + NOTHING_MATCHES.size());
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleVar();
  ImGui::EndCombo();
  return picked;
}

} // namespace quorvel::desktop::kit::detail

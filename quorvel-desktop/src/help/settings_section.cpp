/*
 * Draws the titles of sections, with a help button beside those that name a help topic, and groups
 * a title with its content. The title line places its parts by screen position and then hands the
 * cursor back below itself.
 */
#include "quorvel/desktop/help/settings_section.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/text_layout.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

void show_section_title(std::string_view title) {
  // The line is as high as the taller of the two; each sits on its middle.
  const float title_height = kit::measure_text(title, kit::HEADING_FONT).y;
  // With a title 20 high and a button of 28, the line is 28: the title starts 4 lower and the
  // button at the top.
  const float line = std::max(title_height, kit::ICON_BUTTON_SIDE);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (line - title_height) / 2));
  ImGui::PushFont(kit::kit_context().fonts().find(kit::HEADING_FONT).font);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopFont();
  if (help_topic_named(title)) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, start.y + (line - kit::ICON_BUTTON_SIDE) / 2));
    add_help_button(title);
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + line));
  // Moving the cursor alone does not extend the window or group; an item, even an empty one, does.
  ImGui::Dummy(ImVec2(0, 0));
}

void show_who_decides_title() {
  show_section_title(HELP_TOPIC_NAMES[static_cast<std::size_t>(HelpTopic::WhoDecides)]);
}

void show_titled_section(std::string_view title, const std::function<void()>& content) {
  ImGui::BeginGroup();
  // An item of no height makes the group as wide as the space there is, even when the content is
  // narrower.
  ImGui::Dummy(ImVec2(std::max(ImGui::GetContentRegionAvail().x, 0.0f), 0));
  show_section_title(title);
  content();
  ImGui::EndGroup();
}

} // namespace quorvel::desktop

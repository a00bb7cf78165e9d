#pragma once
// The header every page begins with: its title (with what the page puts beside it, such as the
// help button) and subtitle on the left,
// its actions on the right, or under the title when the window is too narrow for both. The
// actions' width is known only once they are drawn, so the header measures it every frame and
// keeps it in the kit's memory under ("page-header-actions", title); the first time it learns a
// width it asks for the frame to be built again at once, so the provisional layout is never
// shown.

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"

#include <imgui.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::kit {

inline constexpr std::string_view HEADER_LEARNED_WIDTH =
    "page header learned the width of its actions";

// Points between the title column and the actions, and the narrowest title column beside them.
inline constexpr float HEADER_ACTIONS_GAP = 24.0f;
inline constexpr float HEADER_TITLE_MIN = 360.0f;

inline constexpr std::string_view OPEN_A_PORT = "Open a port";
inline constexpr std::string_view INVITE_PERSON = "Invite person";
inline constexpr std::string_view SEARCH_PEOPLE_HINT = "Search name, email or device";
// The search of the pages' machine lists and pickers.
inline constexpr std::string_view MACHINE_SEARCH_HINT = "Search name, system or tag";
// More people than this and the People page offers a search.
inline constexpr std::size_t PEOPLE_WITHOUT_SEARCH = 6;
inline constexpr float PEOPLE_SEARCH_WIDTH = 230.0f;
inline constexpr float PEOPLE_SEARCH_HEIGHT = 32.0f;

// Draws the header into the current layout. `actions` draws the page's buttons left to right
// (ImGui::SameLine between them) into the area it is given, or nothing; `beside_title`, when
// given, draws on the title's line right after it.
void show_page_header(std::string_view title, std::string_view subtitle,
                      const std::function<void()>& actions,
                      const std::function<void()>& beside_title = {});

// The actions' width the header under `title` remembers in the current id scope, if any.
std::optional<float> remembered_actions_width(std::string_view title);

// The Ports page's actions: "Open a port" puts a new empty form in the page's slot, dropping the
// one there, and the page shows its dialog for it.
template <class PortForm> void show_ports_header_actions(std::optional<PortForm>& new_port) {
  if (add_filled_button(IconKind::Plus, OPEN_A_PORT, PRIMARY_BUTTON).clicked) {
    new_port.emplace();
  }
}

// The People page's actions: "Invite person" starts the invite form over from its defaults, and
// once the page shows more than six people, the search over them.
template <class InviteForm, class Person>
void show_people_header_actions(InviteForm& invite, const std::vector<Person>& people_shown,
                                std::string& search) {
  if (add_filled_button(IconKind::Plus, INVITE_PERSON, PRIMARY_BUTTON).clicked) {
    invite = InviteForm{};
  }
  if (people_shown.size() > PEOPLE_WITHOUT_SEARCH) {
    ImGui::SameLine();
    // A child bounds the field, which takes the width of its layout; Tab still walks into it.
    ImGui::BeginChild("people-search", ImVec2(PEOPLE_SEARCH_WIDTH, PEOPLE_SEARCH_HEIGHT), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened);
    ImGui::PushItemWidth(PEOPLE_SEARCH_WIDTH);
    add_text_field(search, SEARCH_PEOPLE_HINT);
    ImGui::PopItemWidth();
    ImGui::EndChild();
  }
}

} // namespace quorvel::desktop::kit

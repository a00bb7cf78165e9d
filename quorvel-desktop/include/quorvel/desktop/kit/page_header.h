#pragma once
// The header every page begins with: its title (with what the page puts beside it, such as the
// help button) and subtitle on the left,
// its actions on the right, or under the title when the window is too narrow for both. The
// actions' width is known only once they are drawn, so the header measures it every frame and
// keeps it in the kit's memory under ("page-header-actions", title); the first time it learns a
// width it asks for the frame to be built again at once, so the provisional layout is never
// shown.

#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view HEADER_LEARNED_WIDTH =
    "page header learned the width of its actions";

// Points between the title column and the actions, and the narrowest title column beside them.
inline constexpr float HEADER_ACTIONS_GAP = 24.0f;
inline constexpr float HEADER_TITLE_MIN = 360.0f;

// Draws the header into the current layout. `actions` draws the page's buttons left to right
// (ImGui::SameLine between them) into the area it is given, or nothing; `beside_title`, when
// given, draws on the title's line right after it.
void show_page_header(std::string_view title, std::string_view subtitle,
                      const std::function<void()>& actions,
                      const std::function<void()>& beside_title = {});

// The actions' width the header under `title` remembers in the current id scope, if any.
std::optional<float> remembered_actions_width(std::string_view title);

} // namespace quorvel::desktop::kit

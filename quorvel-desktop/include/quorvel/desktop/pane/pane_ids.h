#pragma once
// The ids of a pane's widgets: the pair ("quorvel-pane", pane id), and that id extended by the
// name of one of its parts ("header", "find"), so that every pane's widgets stay apart.

#include <imgui.h>

#include <cstdint>
#include <string_view>

namespace quorvel::desktop {

ImGuiID pane_widget_id(std::uint64_t pane_id);
ImGuiID pane_widget_id(std::uint64_t pane_id, std::string_view part);

} // namespace quorvel::desktop

/*
 * Draws the pickers for choosing a machine: a full page for screens, and a height-limited list
 * whose rows the caller draws. Both show a search field once there are enough machines, and both
 * settle that question before the search text is used. The caller owns the search text, which
 * lives on between frames.
 */
#include "quorvel/desktop/machines/machine_pickers.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr float SCREENS_HEADER_SPACE = 14;
constexpr float PICKER_LEAST_HEIGHT = 64;

} // namespace

// Below the limit the field is not drawn, so the text is cleared as well. Otherwise a search left
// from a longer list would go on hiding machines with no field to empty it.
bool keep_picker_search(std::size_t machines, std::string& search) {
  if (machines >= PICKER_SEARCH_FROM) {
    return true;
  }
  search.clear();
  return false;
}

std::string picker_query(std::string_view search) {
  return base::lower_case(base::trim_white_space(search));
}

std::vector<proto::Device>
sort_screen_machines(std::span<const proto::Device> machines,
                     const std::function<bool(const proto::Device&)>& is_here) {
  std::vector<proto::Device> sorted(machines.begin(), machines.end());
  const auto usable = [&](const proto::Device& machine) {
    return machine.online &&
           mesh::device_access_set(machine.access).contains(proto::Permission::Screen) &&
           !is_here(machine);
  };
  // Usable machines come first, then names in byte order, so "Zeta" stands before "alpha".
  // Machines equal in both keep their given order.
  std::ranges::stable_sort(sorted, [&](const proto::Device& a, const proto::Device& b) {
    const bool a_usable = usable(a);
    const bool b_usable = usable(b);
    if (a_usable != b_usable) {
      return a_usable;
    }
    return a.name < b.name;
  });
  return sorted;
}

kit::Response show_screen_search_field(std::string& search) {
  ImGui::BeginChild("screen-search", ImVec2(SCREEN_SEARCH_WIDTH, SCREEN_SEARCH_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const kit::Response response = kit::add_text_field(search, SCREEN_SEARCH_HINT);
  // ImGui wants EndChild after each BeginChild, whatever that returned, so the result is not
  // tested.
  ImGui::EndChild();
  return response;
}

kit::Response show_machine_search_field(std::string& search) {
  const kit::Response response = kit::add_text_field(search, kit::MACHINE_SEARCH_HINT);
  // Both calls refer to the item drawn just before, so nothing may be drawn in between. Whenever
  // the field is not active it asks for the focus again, letting the user type at once.
  if (!ImGui::IsItemActive()) {
    ImGui::SetKeyboardFocusHere(-1);
  }
  return response;
}

std::optional<ScreenSelection>
show_screen_machine_picker(AppState& state, std::string& search,
                           std::span<const proto::Device> machines,
                           const std::function<void()>& empty_action) {
  kit::show_page_header(SCREENS_TITLE, SCREENS_SUBTITLE, [] {});
  ImGui::Dummy(ImVec2(0, SCREENS_HEADER_SPACE));
  if (machines.empty()) {
    kit::show_empty_state(kit::IconKind::Screen, SCREENS_EMPTY_TITLE, SCREENS_EMPTY_TEXT,
                          empty_action);
    return std::nullopt;
  }
  std::vector<proto::Device> listed(machines.begin(), machines.end());
  // A lone machine needs no sorting, so the check for being this computer is skipped too.
  if (listed.size() > 1) {
    listed = sort_screen_machines(machines, [&](const proto::Device& machine) {
      return state.here.is_here(machine.id, &machine);
    });
  }
  // Has to run before the query is built below, since it may clear the search.
  if (keep_picker_search(listed.size(), search)) {
    show_screen_search_field(search);
  }
  std::optional<ScreenSelection> picked;
  draw_screen_machine_list(state, picker_query(search), listed, picked);
  return picked;
}

void show_machine_picker_list(std::size_t machines, std::string& search,
                              const std::function<void(std::string_view query)>& rows) {
  if (keep_picker_search(machines, search)) {
    show_machine_search_field(search);
  }
  const float height =
      std::clamp(ImGui::GetContentRegionAvail().y, PICKER_LEAST_HEIGHT, MACHINE_PICKER_MAX_HEIGHT);
  ImGui::BeginChild("machine-picker", ImVec2(0, height));
  // The rows get the text as typed; trimming and lower-casing, as picker_query does, is left to
  // the callback.
  rows(search);
  ImGui::EndChild();
}

} // namespace quorvel::desktop

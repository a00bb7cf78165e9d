#pragma once
// The lists that pages working on one machine at a time let a person pick it from: the Screens
// page's machine list with its empty state, and the search fields, which the lists show only
// when they are long. Window thread only.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"

#include "quorvel/proto/device.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::size_t PICKER_SEARCH_FROM = 9;
inline constexpr std::string_view SCREENS_TITLE = "Screens";
inline constexpr std::string_view SCREENS_SUBTITLE =
    "See a machine's desktop and use its mouse and keyboard.";
inline constexpr std::string_view SCREENS_EMPTY_TITLE = "No machines yet";
inline constexpr std::string_view SCREENS_EMPTY_TEXT = "Machines you can reach appear here.";
inline constexpr std::string_view SCREEN_SEARCH_HINT = "Search";
inline constexpr float SCREEN_SEARCH_WIDTH = 280;
inline constexpr float SCREEN_SEARCH_HEIGHT = 32;
inline constexpr float MACHINE_PICKER_MAX_HEIGHT = 340;

// Whether a list of `machines` offers its search field (more than 8). A shorter list empties
// `search`, so a search typed while it was long never hides machines of a short one.
bool keep_picker_search(std::size_t machines, std::string& search);

// The search text trimmed of white space and in Unicode's full lower case.
std::string picker_query(std::string_view search);

// The machines in a stable order: the usable ones first (online, with the screen permission,
// not this computer by `is_here`), then by name byte for byte.
std::vector<proto::Device>
sort_screen_machines(std::span<const proto::Device> machines,
                     const std::function<bool(const proto::Device&)>& is_here);

// A single-line field with the hint "Search" in a 280 × 32 box.
kit::Response show_screen_search_field(std::string& search);

// A single-line field with the hint "Search name, system or tag", which takes the keyboard
// focus every frame it is shown.
kit::Response show_machine_search_field(std::string& search);

// The Screens page's list: its header, 14 of space, then the empty state (with `empty_action`)
// when there is no machine, else the sorted machines, the search field for a long list, and
// the rows matching the query. The machine picked in this frame.
std::optional<ScreenSelection>
show_screen_machine_picker(AppState& state, std::string& search,
                           std::span<const proto::Device> machines,
                           const std::function<void()>& empty_action);

// The Files page's picker: the search field for a long list, then at most 340 high the rows
// that `rows` draws for the query.
void show_machine_picker_list(std::size_t machines, std::string& search,
                              const std::function<void(std::string_view query)>& rows);

} // namespace quorvel::desktop

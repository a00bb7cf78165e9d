#pragma once
// The app's pages and the Network page's tabs, by the numbers the rest of the app uses.

#include <cstdint>
#include <string_view>

namespace quorvel::desktop {

enum class Page : std::uint8_t {
  Machines = 0,
  Terminals = 1,
  Screens = 2,
  Files = 3,
  Ports = 4,
  Devices = 5,
  People = 6,
  Access = 7,
  Names = 8,
  Activity = 9,
  Updates = 10,
  Network = 11,
  Console = 12,
  Settings = 13,
};

enum class NetworkTab : std::uint8_t {
  ThisComputer = 0,
  Map = 1,
  Joining = 2,
  Relays = 3,
  Names = 4,
  WhoDecides = 5,
};

// The page's title as people read it: "Machines", "Terminals", ... "Settings".
std::string_view page_title(Page page);

} // namespace quorvel::desktop

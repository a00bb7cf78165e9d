#pragma once
// The app's pages and the Network page's tabs, by the numbers the rest of the app uses, and
// the names the pages go by on the command line and the app's pipe. The value of each page is
// its place in the page rail.

#include "quorvel/base/error.h"

#include <array>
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

inline constexpr std::array<Page, 14> ALL_PAGES{
    Page::Machines, Page::Terminals, Page::Screens, Page::Files,   Page::Ports,
    Page::Devices,  Page::People,    Page::Access,  Page::Names,   Page::Activity,
    Page::Updates,  Page::Network,   Page::Console, Page::Settings};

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

// "{}" is the name as given, written as a quoted string.
inline constexpr std::string_view UNKNOWN_PAGE = "unknown page {}";

// The page's name: "machines", "terminals", ..., "settings".
std::string_view page_name(Page page);

// The page of `name`, compared exactly and case-sensitively. Fails (kind InvalidInput) with
// UNKNOWN_PAGE, the name in double quotes with quotes, backslashes and control characters
// escaped.
base::Result<Page> parse_page_name(std::string_view name);

} // namespace quorvel::desktop

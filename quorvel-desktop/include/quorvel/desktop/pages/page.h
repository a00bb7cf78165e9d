#pragma once
// The app's pages and the names they go by on the command line and the app's pipe. The
// value of each page is its place in the page rail.

#include "quorvel/base/error.h"

#include <array>
#include <string_view>

namespace quorvel::desktop {

enum class Page {
  Machines,
  Terminals,
  Screens,
  Files,
  Ports,
  Devices,
  People,
  Access,
  Names,
  Activity,
  Updates,
  Network,
  Console,
  Settings,
};

inline constexpr std::array<Page, 14> ALL_PAGES{
    Page::Machines, Page::Terminals, Page::Screens, Page::Files,   Page::Ports,
    Page::Devices,  Page::People,    Page::Access,  Page::Names,   Page::Activity,
    Page::Updates,  Page::Network,   Page::Console, Page::Settings};

// "{}" is the name as given, written as a quoted string.
inline constexpr std::string_view UNKNOWN_PAGE = "unknown page {}";

// The page's name: "machines", "terminals", ..., "settings".
std::string_view page_name(Page page);

// The page of `name`, compared exactly and case-sensitively. Fails (kind InvalidInput) with
// UNKNOWN_PAGE, the name in double quotes with quotes, backslashes and control characters
// escaped.
base::Result<Page> parse_page_name(std::string_view name);

} // namespace quorvel::desktop

#pragma once
// The page rail at the window's left: the app's mark and name, the session's status, the
// Settings and Network entries, then the pages in their groups (the administration pages only
// on an admin's device). It draws what it is given and returns the page the person chose.
//
//     Quorvel
//     ● Connected
//     Settings / Network
//     Machines  Terminals  Screens  Files
//     Bring here: Ports  Devices
//     Administration: People  Access  Activity  Updates  Console

#include "quorvel/desktop/app_state/page.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/session/session_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr float RAIL_WIDTH = 204;
// Below this height the rail draws its compact entries.
inline constexpr float COMPACT_RAIL_BELOW = 620;
inline constexpr std::string_view RECONNECTING_NOTE =
    "Reconnecting to the control plane. Machines still work.";

struct RailStatus {
  std::string_view text;
  kit::Colour colour;
  friend bool operator==(const RailStatus&, const RailStatus&) = default;
};

// "No network", "Connecting…", "Connected", "Reconnecting…" or "Removed", in its colour.
RailStatus rail_status(const SessionPhase& phase);

// This device belongs to the network as an admin.
bool is_admin_view(const SessionState& session);

// Pages only an admin's device shows.
bool is_administration_page(Page page);

struct RailView {
  const SessionState& session;
  Page page;
  // Open terminal tabs, shown on the Terminals entry.
  std::size_t terminal_tabs = 0;
  // The Files entry's badge: its transfers under way, or those to decide; empty for none.
  std::string files_badge;
};

// Draws the rail into the current window; the page of the entry clicked in this frame.
std::optional<Page> draw_page_rail(const RailView& view);

} // namespace quorvel::desktop

#pragma once
// The page rail at the window's left: the app's mark and name, the pages in their groups (the
// administration pages only on an admin's device), and at its foot the Network and Settings
// entries, Help, the session's status under the network's name, and the app's version. It draws
// what it is given and returns the page the person chose; Help opens the help window itself.
//
//     Quorvel
//     Machines  Terminals  Screens  Files
//     Bring here: Ports  Devices
//     Administration: People  Access  Activity  Updates  Console
//     …
//     Network / Settings / Help
//     ● acme
//       Connected
//     [Update Quorvel]          while the app's own update has something to do
//     0.5.0-beta (build 314)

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
// The status line's name while the app knows no network.
inline constexpr std::string_view RAIL_NO_NETWORK_NAME = "Quorvel";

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

// The page to show in place of `current` on a device that is not an admin's: Machines for an
// administration page once the session knows this device's role; none (keep it) otherwise,
// so that a restart does not lose the page before the role is known again.
std::optional<Page> page_for_role(const SessionState& session, Page current);

// "{}" is the number of devices that wait for an admin's yes.
inline constexpr std::string_view WAITING_DEVICES_BADGE = "{} new";

// The entries' badges; an empty text is none. Each is read by one function from its source, and
// a source that is not in this build gives none.
struct RailBadges {
  std::string machines;
  std::string terminals;
  std::string screens;
  std::string files;
  std::string ports;
  std::string devices;
  std::string console;
};

// The Machines badge: WAITING_DEVICES_BADGE with the number of waiting devices when not 0.
std::string machines_rail_badge(std::size_t waiting);
// The Terminals badge: the panes of all tabs, when not 0.
std::string terminals_rail_badge(std::size_t panes);
// The Screens badge: "1" while a screen view is open.
std::string screens_rail_badge(bool view_open);
// The Console badge: "asks" while a wish waits for an answer, else "open" while the website
// shows a console open, else none.
std::string console_rail_badge(bool wish_waits, bool console_open);

struct RailView {
  const SessionState& session;
  Page page;
  RailBadges badges;
  // The text of the app's own update button ("Update Quorvel", "Downloading… 42%"…); none while
  // the update has nothing to do.
  std::optional<std::string> update_button = std::nullopt;
};

// What the person asked of the rail in this frame.
struct RailAsked {
  // The page of the entry clicked.
  std::optional<Page> page;
  // The update button was clicked.
  bool update = false;
  friend bool operator==(const RailAsked&, const RailAsked&) = default;
};

// The foot's last lines: the update button when there is a text for it, then the app's version.
// Whether the button was clicked.
bool show_update_rail_entry(const std::optional<std::string>& button);

// Draws the rail into the current window.
RailAsked draw_page_rail(const RailView& view);

} // namespace quorvel::desktop

#pragma once
// The pages of the rail, each a room of its own, and the welcome screen in front of them: which
// page is shown, and what the App asks of them all without naming any of them. A new page adds
// its state to `PageRooms` and its entry to the rail; its room gives, found by overload:
//
//     show_page(page, context)               its part of the frame while it is shown (always)
//     read_page_files(page, context)         at start, its files read
//     settle_page(page, context)             at the end of each frame's logic, hidden or not
//     take_command(page, command, context)   each command it owns (at most one page owns one)
//     network_left(page, context)            after this device left its network
//     draw_page_dialogs(page, context)       after the shown page, its dialogs over any page
//     take_attention(page)                   whether it needs the window in front
//     take_repaint_after(page)               how soon its settled logic wants a frame
//     hides_rail(page)                       while shown, whether the rail steps aside

#include "quorvel/desktop/access/access_page.h"
#include "quorvel/desktop/activity/activity_page.h"
#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/console/console_page.h"
#include "quorvel/desktop/devices/devices_page.h"
#include "quorvel/desktop/files/files_page.h"
#include "quorvel/desktop/machines/machines_page.h"
#include "quorvel/desktop/network_page/network_page.h"
#include "quorvel/desktop/people/people_page.h"
#include "quorvel/desktop/ports/ports_page.h"
#include "quorvel/desktop/screens/screens_page.h"
#include "quorvel/desktop/settings_page/settings_page.h"
#include "quorvel/desktop/terminals/terminals_page.h"
#include "quorvel/desktop/updates_page/updates_page.h"
#include "quorvel/desktop/welcome/welcome_page.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace quorvel::desktop {

// The pages with a room, in the rail's order; a page without one draws the line that says it is
// not in this build.
using PageRooms = std::tuple<MachinesPage, TerminalsPage, ScreensPage, FilesPage, PortsPage,
                             DevicesPage, PeoplePage, AccessPage, NetworkPage, ActivityPage,
                             UpdatesPage, ConsolePage, SettingsPage>;

struct Pages {
  PageChoice shown;
  WelcomePage welcome;
  PageRooms rooms;
  // The page that problem reports were last told of.
  std::optional<Page> reported;

  template <class Room> Room& get() { return std::get<Room>(rooms); }
  template <class Room> const Room& get() const { return std::get<Room>(rooms); }
};

// The page shown, and the pages chosen.
void take_command(PageChoice& shown, command::ShowPage& command, PageContext& context);

template <class Owner, class Command>
concept TakesCommand = requires(Owner& owner, Command& command, PageContext& context) {
  take_command(owner, command, context);
};

namespace detail {
template <class Command, class Rooms> struct RoomsTaking;
template <class Command, class... Rooms> struct RoomsTaking<Command, std::tuple<Rooms...>> {
  static constexpr int count = (int{TakesCommand<Rooms, Command>} + ... + 0);
};
} // namespace detail

// How many of the pages (the list itself, the welcome screen and the rooms) take `Command`.
template <class Command>
inline constexpr int PAGES_TAKING =
    int{TakesCommand<PageChoice, Command>} + int{TakesCommand<WelcomePage, Command>} +
    detail::RoomsTaking<Command, PageRooms>::count;

// A command that one of the pages owns.
template <class Command>
concept PageCommand = PAGES_TAKING<Command> == 1;

// Hands `command` to the page that owns it.
template <PageCommand Command>
void take_page_command(Pages& pages, Command& command, PageContext& context) {
  const auto take = [&](auto& owner) {
    if constexpr (TakesCommand<std::remove_reference_t<decltype(owner)>, Command>) {
      take_command(owner, command, context);
    }
  };
  take(pages.shown);
  take(pages.welcome);
  std::apply([&](auto&... rooms) { (take(rooms), ...); }, pages.rooms);
}

// At start: each page's files.
void read_pages_files(Pages& pages, PageContext& context);
// At the end of each frame's logic, before it is drawn: each page settles what it keeps.
void settle_pages(Pages& pages, PageContext& context);
// The page shown when it changed since the last call; none otherwise.
std::optional<Page> newly_shown_page(Pages& pages);
// Draws the rail (with the open terminal tabs and the app's own update button, when it has a
// text); the entry clicked is shown. A device that is no admin's leaves an administration page
// for Machines first. Whether the update button was clicked.
bool draw_rail(Pages& pages, PageContext& context, const std::optional<std::string>& update_button);
// Whether the shown page fills its area to the edges, without the page's margin.
bool shown_page_fills_area(const Pages& pages);
// Whether the page shown has the rail step aside (a machine's screen in full screen).
bool shown_page_hides_rail(const Pages& pages);
// Draws the shown page, then the dialogs of every page.
void draw_shown_page(Pages& pages, PageContext& context);
// Whether a page wants the window in front since the last call.
bool take_pages_attention(Pages& pages);
// How soon the pages' settled logic wants the next frame, the soonest of them; none when none
// waits.
std::optional<std::chrono::steady_clock::duration> take_pages_repaint_after(Pages& pages);
// After this device left its network: each page's part, then Machines shown and the pages no
// longer chosen.
void pages_after_leaving(Pages& pages, PageContext& context);

} // namespace quorvel::desktop

#pragma once
// The Network page and its tabs (the Names page is its Names tab): the header with the current
// tab's description, the tab bar (six tabs in an admin's view, else two; a tab not on offer
// shows This computer), and each tab's body from its own room.
//
//     frame:  draw_network(view) -> NetworkAsked -> apply_network_asked(page, ...),
//             then the current tab's body

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/joining_relays/network_sections.h"
#include "quorvel/desktop/map/map_page.h"
#include "quorvel/desktop/names_tab/names_tab.h"
#include "quorvel/desktop/this_computer_tab/this_computer_tab.h"
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include <optional>

namespace quorvel::desktop {

// What the page keeps between frames.
struct NetworkPage {
  static constexpr Page PAGE = Page::Network;
  NetworkTab tab = NetworkTab::ThisComputer;
  // A tab chosen before the session said what this device is: This computer shows meanwhile,
  // and the chosen tab comes back once the role offers it.
  std::optional<NetworkTab> tab_waiting_for_role;
  // The This computer tab begins adding a machine and clears this when it does.
  bool add_machine_request = false;
  MapPage map;
  ThisComputerTab this_computer;
  WhoDecidesTab who_decides;
  // How soon the private network's upkeep wants the next frame.
  std::optional<std::chrono::steady_clock::duration> repaint_after;
  // The Joining and Relays tabs share one load and one change at a time.
  NetworkSections joining_relays;
  NamesTab names;
};

struct NetworkView {
  // The tab shown, already one on offer.
  NetworkTab tab = NetworkTab::ThisComputer;
  bool admin_view = false;
};

struct NetworkAsked {
  // A tab clicked in the tab bar.
  std::optional<NetworkTab> tab;
  friend bool operator==(const NetworkAsked&, const NetworkAsked&) = default;
};

// The header with the tab's description and the tab bar.
NetworkAsked draw_network(const NetworkView& view);
void apply_network_asked(NetworkPage& page, const NetworkAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(NetworkPage& page, PageContext& context);
// The body of the current tab.
void show_network_tab(NetworkPage& page, PageContext& context);
// The Who decides dialogs over the other pages and tabs.
void draw_page_dialogs(NetworkPage& page, PageContext& context);
// The dialogs go with the network.
void network_left(NetworkPage& page, PageContext& context);
// Before the frame is drawn: the Names page shows as the Network page at its Names tab, and
// the private network is kept current whatever page shows.
void settle_page(NetworkPage& page, PageContext& context);
// When the private network's upkeep wants the next frame.
std::optional<std::chrono::steady_clock::duration> take_repaint_after(NetworkPage& page);
// The tab shown, and the pages chosen.
void take_command(NetworkPage& page, command::ShowNetworkTab& command, PageContext& context);
// The This computer tab shown, asked to begin adding a machine.
void take_command(NetworkPage& page, command::AddMachine& command, PageContext& context);
// A first recovery code to write down, unless a dialog of the tab is open.
void take_command(NetworkPage& page, command::MakeRecoveryCode& command, PageContext& context);

} // namespace quorvel::desktop

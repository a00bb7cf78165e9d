#pragma once
// The Network page's tabs: which are on offer (all six in an admin's view, else This computer
// and Map), the description each puts under the page title, and the tab bar's items.
//
//     This computer   Map   Joining   Relays   Names   Who decides
//     ─────────────                                               (the current one underlined)

#include "quorvel/desktop/app_state/page.h"

#include <span>
#include <string_view>

namespace quorvel::desktop {

struct NetworkTabItem {
  NetworkTab tab = NetworkTab::ThisComputer;
  std::string_view label;
  std::string_view description;
};

// The tabs on offer, in the bar's order.
std::span<const NetworkTabItem> offered_network_tabs(bool admin_view);
// `current` when it is on offer, else This computer.
NetworkTab shown_network_tab(NetworkTab current, bool admin_view);
// The item of `tab` (every tab has one).
const NetworkTabItem& network_tab_item(NetworkTab tab);

// The bar's items; a click on one that is not current makes it current and says so.
bool show_network_tab_items(std::span<const NetworkTabItem> items, NetworkTab& current);
// The items with the line under them across the width and the space after it.
bool show_network_tab_bar(std::span<const NetworkTabItem> items, NetworkTab& current);

} // namespace quorvel::desktop

#include "quorvel/desktop/network_page/network_page.h"

namespace quorvel::desktop {

NetworkAsked draw_network(const NetworkView&) {
  draw_page_not_in_build(NetworkPage::PAGE);
  return {};
}

void apply_network_asked(NetworkPage&, const NetworkAsked&, PageContext&) {}

void show_page(NetworkPage& page, PageContext& context) {
  if (page.tab == NetworkTab::Map) {
    show_map_tab(page.map, context);
    return;
  }
  if (page.tab != NetworkTab::ThisComputer) {
    apply_network_asked(page, draw_network(NetworkView{page}), context);
    return;
  }
  if (page.add_machine_request) {
    page.add_machine_request = false;
    page.this_computer.offer_turn_on = true;
  }
  show_this_computer_body(page.this_computer, context);
}

void settle_page(NetworkPage& page, PageContext& context) {
  if (context.shown.current == Page::Names) {
    context.shown.current = NetworkPage::PAGE;
    page.tab = NetworkTab::Names;
  }
}

void take_command(NetworkPage& page, command::ShowNetworkTab& command, PageContext& context) {
  context.shown.current = NetworkPage::PAGE;
  page.tab = command.tab;
  context.shown.chosen = true;
}

void take_command(NetworkPage& page, command::AddMachine&, PageContext& context) {
  context.shown.current = NetworkPage::PAGE;
  page.tab = NetworkTab::ThisComputer;
  page.add_machine_request = true;
}

} // namespace quorvel::desktop

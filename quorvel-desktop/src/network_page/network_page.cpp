#include "quorvel/desktop/network_page/network_page.h"

#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/network_page/network_tabs.h"
#include "quorvel/desktop/rail/page_rail.h"

#include <chrono>
#include <utility>

namespace quorvel::desktop {

NetworkAsked draw_network(const NetworkView& view) {
  // The page has no header actions of its own.
  kit::show_page_header(page_title(NetworkPage::PAGE), network_tab_item(view.tab).description,
                        [] {});
  NetworkTab clicked = view.tab;
  NetworkAsked asked;
  if (show_network_tab_bar(offered_network_tabs(view.admin_view), clicked)) {
    asked.tab = clicked;
  }
  return asked;
}

void apply_network_asked(NetworkPage& page, const NetworkAsked& asked, PageContext&) {
  if (asked.tab) {
    page.tab = *asked.tab;
  }
}

void show_network_tab(NetworkPage& page, PageContext& context) {
  switch (page.tab) {
  case NetworkTab::ThisComputer:
    if (page.add_machine_request) {
      page.add_machine_request = false;
      page.this_computer.offer_turn_on = true;
    }
    show_this_computer_tab(page.this_computer, context);
    return;
  case NetworkTab::Map:
    show_map_tab(page.map, context);
    return;
  case NetworkTab::WhoDecides:
    show_who_decides_tab(page.who_decides, context);
    return;
  case NetworkTab::Joining:
    show_joining_tab(page.joining_relays, context);
    return;
  case NetworkTab::Relays:
    show_relays_tab(page.joining_relays, context);
    return;
  case NetworkTab::Names:
    show_names_tab(page.names, context);
    return;
  }
}

void show_page(NetworkPage& page, PageContext& context) {
  const bool admin_view = is_admin_view(context.state.session);
  if (page.tab != NetworkTab::ThisComputer) {
    // Chosen since the last frame (this frame leaves This computer while a tab waits).
    page.tab_waiting_for_role.reset();
  }
  if (!context.state.session.this_device) {
    // Until the session knows the role, an admin's tab is not dropped for good.
    if (shown_network_tab(page.tab, admin_view) != page.tab) {
      page.tab_waiting_for_role = page.tab;
    }
  } else if (page.tab_waiting_for_role) {
    page.tab = *std::exchange(page.tab_waiting_for_role, std::nullopt);
  }
  page.tab = shown_network_tab(page.tab, admin_view);
  apply_network_asked(page, draw_network(NetworkView{page.tab, admin_view}), context);
  show_network_tab(page, context);
}

void draw_page_dialogs(NetworkPage& page, PageContext& context) {
  // The tab draws them while it shows; over other pages they are drawn here.
  if (context.shown.current != NetworkPage::PAGE || page.tab != NetworkTab::WhoDecides) {
    show_who_decides_dialogs(page.who_decides, context);
  }
}

void network_left(NetworkPage& page, PageContext&) {
  page.who_decides.dialog.reset();
  close_sections_dialog(page.joining_relays);
}

void settle_page(NetworkPage& page, PageContext& context) {
  const std::chrono::steady_clock::duration period = keep_private_network_current(
      page.this_computer.private_network, context, std::chrono::steady_clock::now());
  // The window wakes for the next status only while the card shows it or a change has just
  // ended; an idle window elsewhere takes the next status with its next frame.
  const bool card_shown =
      context.shown.current == NetworkPage::PAGE && page.tab == NetworkTab::ThisComputer;
  if (card_shown || period == PRIVATE_QUICK_REFRESH) {
    page.repaint_after = period;
  }
  if (context.shown.current == Page::Names) {
    context.shown.current = NetworkPage::PAGE;
    page.tab = NetworkTab::Names;
  }
}

std::optional<std::chrono::steady_clock::duration> take_repaint_after(NetworkPage& page) {
  return std::exchange(page.repaint_after, std::nullopt);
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

void take_command(NetworkPage& page, command::MakeRecoveryCode&, PageContext&) {
  if (!page.who_decides.dialog) {
    open_recovery_code_dialog(page.who_decides.dialog, CodePurpose{CodePurpose::First{}});
  }
}

} // namespace quorvel::desktop

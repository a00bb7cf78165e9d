/*
 * Keeps track of the shown page and forwards the frame's work to the rooms, the tuple that holds
 * the pages' states. Many hooks are optional: a `requires` test looks for a matching function at
 * compile time and skips rooms that have none. draw_rail may change the current page, and
 * draw_shown_page draws the room whose PAGE equals it. The take_ functions gather one answer from
 * the rooms that offer the hook.
 */
#include "quorvel/desktop/pages/pages.h"

#include "quorvel/desktop/admin_actions/waiting_list.h"
#include "quorvel/desktop/rail/page_rail.h"

namespace quorvel::desktop {
namespace {

// Calls `each` on the rooms one after another in tuple order. The callback has to compile for each
// room's type, which is why optional hooks are tested with `if constexpr`.
template <class Each> void for_each_room(Pages& pages, Each each) {
  std::apply([&](auto&... rooms) { (each(rooms), ...); }, pages.rooms);
}

} // namespace

void take_command(PageChoice& shown, command::ShowPage& command, PageContext&) {
  shown.current = command.page;
  shown.chosen = true;
}

void read_pages_files(Pages& pages, PageContext& context) {
  for_each_room(pages, [&](auto& room) {
    // A hook whose parameters don't fit is skipped without a compile error, so a changed signature
    // silently turns it off. The same holds for the other hooks tested this way.
    if constexpr (requires { read_page_files(room, context); }) {
      read_page_files(room, context);
    }
  });
}

void settle_pages(Pages& pages, PageContext& context) {
  for_each_room(pages, [&](auto& room) {
    if constexpr (requires { settle_page(room, context); }) {
      settle_page(room, context);
    }
  });
}

// Reports a change once, then returns nothing until the page differs again. A page opened and left
// between two calls goes unnoticed.
std::optional<Page> newly_shown_page(Pages& pages) {
  if (pages.reported == pages.shown.current) {
    return std::nullopt;
  }
  pages.reported = pages.shown.current;
  return pages.shown.current;
}

RailBadges rail_badges(const Pages& pages, const SessionState& session) {
  // Panes are counted, not tabs: two tabs with one and three panes give 4.
  std::size_t panes = 0;
  for (const TerminalTab& tab : pages.get<TerminalsPage>().tabs) {
    panes += tab.panes.size();
  }
  return RailBadges{
      .machines = machines_rail_badge(collect_waiting_devices(session).size()),
      .terminals = terminals_rail_badge(panes),
      .screens = screens_rail_badge(pages.get<ScreensPage>().view.has_value()),
      .files = files_rail_badge(pages.get<FilesPage>()),
      .ports = count_active_ports(pages.get<PortsPage>()),
      .devices = count_active_serial_devices(pages.get<DevicesPage>()),
      .console = console_rail_badge(pages.get<ConsolePage>().link.pending_wish.has_value(),
                                    pages.get<ConsolePage>().link.open_on_site.has_value()),
  };
}

bool draw_rail(Pages& pages, PageContext& context,
               const std::optional<std::string>& update_button) {
  const SessionState& session = context.state.session;
  // Done before the rail is drawn, so the badge and highlight are worked out for the page the role
  // leads to. A click handled afterwards takes precedence for this frame.
  if (const std::optional<Page> moved = page_for_role(session, pages.shown.current)) {
    pages.shown.current = *moved;
  }
  const RailAsked asked = draw_page_rail(
      RailView{session, pages.shown.current, rail_badges(pages, session), update_button});
  if (asked.page) {
    pages.shown.current = *asked.page;
  }
  return asked.update;
}

bool shown_page_fills_area(const Pages& pages) {
  bool fills = false;
  // Written out because for_each_room wants a mutable Pages and this one is const.
  std::apply(
      [&](const auto&... rooms) {
        const auto look = [&](const auto& room) {
          using Room = std::remove_cvref_t<decltype(room)>;
          if constexpr (requires { Room::FULL_BLEED; }) {
            fills = fills || (Room::PAGE == pages.shown.current && Room::FULL_BLEED);
          }
        };
        (look(rooms), ...);
      },
      pages.rooms);
  return fills;
}

bool shown_page_hides_rail(const Pages& pages) {
  bool hides = false;
  std::apply(
      [&](const auto&... rooms) {
        const auto look = [&](const auto& room) {
          if constexpr (requires { hides_rail(room); }) {
            hides = hides || (room.PAGE == pages.shown.current && hides_rail(room));
          }
        };
        (look(rooms), ...);
      },
      pages.rooms);
  return hides;
}

void draw_shown_page(Pages& pages, PageContext& context) {
  bool drawn = false;
  for_each_room(pages, [&](auto& room) {
    // The flag limits drawing to the first matching room, and if it stays false the notice below
    // is shown.
    if (!drawn && room.PAGE == pages.shown.current) {
      show_page(room, context);
      drawn = true;
    }
  });
  if (!drawn) {
    draw_page_not_in_build(pages.shown.current);
  }
  // Runs for the hidden pages as well, so a dialog doesn't vanish when another page is shown.
  for_each_room(pages, [&](auto& room) {
    if constexpr (requires { draw_page_dialogs(room, context); }) {
      draw_page_dialogs(room, context);
    }
  });
}

bool take_pages_attention(Pages& pages) {
  bool wanted = false;
  for_each_room(pages, [&](auto& room) {
    if constexpr (requires { take_attention(room); }) {
      // The call stands on the left of `||` so that it runs even when `wanted` is already true;
      // swapped round, later rooms would keep their request.
      wanted = take_attention(room) || wanted;
    }
  });
  return wanted;
}

std::optional<std::chrono::steady_clock::duration> take_pages_repaint_after(Pages& pages) {
  std::optional<std::chrono::steady_clock::duration> soonest;
  for_each_room(pages, [&](auto& room) {
    if constexpr (requires { take_repaint_after(room); }) {
      // The smallest wait wins: 500 ms and 100 ms give 100 ms. Nothing is returned when no room
      // asks.
      if (auto after = take_repaint_after(room); after && (!soonest || *after < *soonest)) {
        soonest = after;
      }
    }
  });
  return soonest;
}

void pages_after_leaving(Pages& pages, PageContext& context) {
  for_each_room(pages, [&](auto& room) {
    if constexpr (requires { network_left(room, context); }) {
      network_left(room, context);
    }
  });
  // The page is reset after the hooks, so they still see the old choice.
  pages.shown.chosen = false;
  pages.shown.current = Page::Machines;
}

} // namespace quorvel::desktop

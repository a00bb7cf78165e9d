/*
 * Draws the panel for the map's current selection: a device, the control plane or a relay.
 * draw_map_selection_panel visits the selection and passes the view on to one of three drawing
 * functions, which only read it. A device finds its connections by endpoint id, a relay by
 * address, both from the same connection list. Button clicks change nothing here; they append a
 * command to the caller's list. live_connection_line has external linkage and words a connection
 * as seen from one given end.
 */
#include "quorvel/desktop/page_parts/map_selection_panel.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

// The text in TEXT wrapping at the panel's width.
void panel_line(std::string_view text) {
  kit::add_colored_label(text, kit::TEXT);
}

// A separator goes in only once some text is there, so an empty list gives an empty string and
// "a", "b" gives "a, b". It is a template because the tags and the relay's list of name views have
// different container types.
template <class Strings> std::string panel_joined(const Strings& strings) {
  std::string text;
  for (const auto& piece : strings) {
    if (!text.empty()) {
      text += ", ";
    }
    text += piece;
  }
  return text;
}

// End b may have no device; an empty optional compares unequal to any id, so such a connection can
// match through end a alone.
bool connection_touches(const MapLiveConnection& connection, const crypto::EndpointId& id) {
  return connection.a == id || connection.b.device == id;
}

// Searches the machines before the devices. The pointer leads into the arrays behind the view's
// spans, so it is good only as long as they are; null means the selected id is in neither list.
const MapPanelDevice* find_panel_device(const MapPanelView& view, const crypto::EndpointId& id) {
  for (const std::span<const MapPanelDevice> list : {view.machines, view.devices}) {
    const auto found =
        std::ranges::find_if(list, [&id](const MapPanelDevice& device) { return device.id == id; });
    if (found != list.end()) {
      return &*found;
    }
  }
  return nullptr;
}

// The name of the end that is not `own`; the control plane by its heading.
std::string_view other_end_name(const MapLiveConnection& connection,
                                const crypto::EndpointId& own) {
  // End b without a device stands for the control plane. This test comes first, so the result is
  // the heading even if `own` is not end a.
  if (!connection.b.device) {
    return CONTROL_PLANE_HEADING;
  }
  return connection.a == own ? connection.b.name : connection.a_name;
}

// The part of the line that is the same from both ends: route, bytes, datagrams and, when
// measured, the round trip. With 3 datagrams sent and 4 received it says "7 datagrams (3 / 4)".
std::string connection_line_tail(const MapLiveConnection& connection) {
  std::string tail = connection.relay ? fmt::format("relayed via {}", *connection.relay) : "peer";
  tail +=
      fmt::format(" \u00b7 open ({} sent, {} recv)", kit::byte_count_text(connection.sent_bytes),
                  kit::byte_count_text(connection.received_bytes));
  tail += fmt::format(" \u00b7 {} datagrams ({} / {})",
                      connection.sent_datagrams + connection.received_datagrams,
                      connection.sent_datagrams, connection.received_datagrams);
  if (connection.rtt_ms) {
    tail += fmt::format(" \u00b7 {} ms", *connection.rtt_ms);
  }
  return tail;
}

void draw_device_panel(const MapPanelView& view, const MapPanelDevice& device) {
  kit::add_heading(device.name);
  panel_line(
      fmt::format("System: {} {} \u00b7 Version: {}", device.os, device.arch, device.version));
  if (device.person) {
    panel_line(fmt::format("Person: {}", *device.person));
  }
  if (device.private_v4) {
    panel_line(fmt::format("Private IPv4: {}{}", base::IpAddress(*device.private_v4).to_string(),
                           device.remapped ? " (local remapped)" : ""));
  }
  if (device.home_relay) {
    panel_line(
        fmt::format("Home relay: {} ({})", device.home_relay->label,
                    device.home_relay->own ? "own private relay" : "regional / fallback relay"));
  }
  if (!device.tags.empty()) {
    panel_line(fmt::format("Tags: {}", panel_joined(device.tags)));
  }
  if (!device.allowed_ports.empty()) {
    panel_line(fmt::format("Allowed ports for this device: {}", device.allowed_ports));
  }
  ImGui::Spacing();
  // Counted ahead of the loop below because the heading with the number is drawn above the lines.
  // Both use connection_touches, so the number and the lines agree.
  const auto live =
      std::ranges::count_if(view.connections, [&device](const MapLiveConnection& connection) {
        return connection_touches(connection, device.id);
      });
  panel_line(fmt::format("Live connections ({})", live));
  if (live == 0) {
    kit::add_muted_label(NO_LIVE_CONNECTION);
  }
  for (const MapLiveConnection& connection : view.connections) {
    if (connection_touches(connection, device.id)) {
      kit::add_muted_label(live_connection_line(connection, device.id));
    }
  }
  ImGui::Spacing();
  panel_line(MACHINE_TO_MACHINE_RULES);
  for (const MapRule& rule : device.rules) {
    kit::add_muted_label(
        fmt::format("\u2022 {} \u2192 {} (ports {})", rule.from, rule.to, rule.ports));
  }
}

void draw_control_plane_panel(const MapPanelView& view, AppCommands& commands) {
  kit::add_heading(CONTROL_PLANE_HEADING);
  kit::add_muted_label(CONTROL_PLANE_ROLE);
  panel_line(CONTROL_PLANE_TRANSPORT);
  // The flag is tested first, so without page actions the button is not even drawn.
  if (view.page_actions &&
      kit::add_filled_button(kit::NO_ICON, VIEW_NETWORK_LOGS, kit::PRIMARY_BUTTON).clicked) {
    commands.push_back(command::ShowPage{Page::Activity});
  }
}

// Everything is looked up by address. A relay missing from the view's list still gets its panel,
// with the unlisted heading in place of a name, and its homed devices and flows are counted all
// the same.
void draw_relay_panel(const MapPanelView& view, const std::string& address, AppCommands& commands) {
  const auto listed = std::ranges::find_if(
      view.relays, [&address](const MapRelay& relay) { return relay.address == address; });
  kit::add_heading(listed != view.relays.end() ? std::string_view(listed->name)
                                               : UNLISTED_RELAY_HEADING);
  kit::add_muted_label(RELAY_ROLE);
  kit::add_muted_label(RELAY_SEES);
  // Views into the names held by the panel devices; they are joined before this function returns,
  // so no copies are needed.
  std::vector<std::string_view> homed;
  for (const std::span<const MapPanelDevice> list : {view.machines, view.devices}) {
    for (const MapPanelDevice& device : list) {
      if (device.home_relay && device.home_relay->address == address) {
        homed.push_back(device.name);
      }
    }
  }
  panel_line(fmt::format("Homed here ({}): {}", homed.size(), panel_joined(homed)));
  const auto flows =
      std::ranges::count_if(view.connections, [&address](const MapLiveConnection& connection) {
        // The relay is optional: a direct connection has none, equals no address and is left out
        // of the count.
        return connection.relay == address;
      });
  panel_line(fmt::format("Active relayed flows through this relay: {}", flows));
  if (view.page_actions &&
      kit::add_filled_button(kit::NO_ICON, MANAGE_RELAYS, kit::PRIMARY_BUTTON).clicked) {
    commands.push_back(command::ShowNetworkTab{NetworkTab::Relays});
  }
}

} // namespace

std::string live_connection_line(const MapLiveConnection& connection,
                                 const crypto::EndpointId& own) {
  return fmt::format("\u2022 {} \u2014 {}", other_end_name(connection, own),
                     connection_line_tail(connection));
}

void draw_map_selection_panel(const MapPanelView& view, AppCommands& commands) {
  std::visit(
      [&](const auto& selected) {
        using Selected = std::decay_t<decltype(selected)>;
        if constexpr (std::is_same_v<Selected, map_selection::Device>) {
          // The selection holds just an id, so the device may be gone from the view by now; then
          // nothing is drawn.
          if (const MapPanelDevice* device = find_panel_device(view, selected.id)) {
            draw_device_panel(view, *device);
          }
        } else if constexpr (std::is_same_v<Selected, map_selection::ControlPlane>) {
          draw_control_plane_panel(view, commands);
        } else {
          // The last branch takes whatever alternative is left and needs it to have an address. A
          // new kind of selection needs its own branch above.
          draw_relay_panel(view, selected.address, commands);
        }
      },
      view.selection);
}

} // namespace quorvel::desktop

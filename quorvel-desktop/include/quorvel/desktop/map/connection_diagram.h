#pragma once
// The connection diagram of the Map tab: the devices on the left, the control plane with the
// relays under it in the middle, the machines on the right, and between them the spine, the
// home-relay lines, the arcs of rules between machines and the live links with their packets.
// A click on a card isolates that node (its links stay bright, the rest dim); a second click
// ends it. Immediate mode: everything is culled by its vertical extent before it is built,
// and the diagram keeps nothing but the selection it writes. Window thread only.

#include "quorvel/desktop/map/map_model.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/ip_address.h"

#include <imgui.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr float DIAGRAM_TOP = 36;
inline constexpr float DIAGRAM_PITCH = 56;
inline constexpr float MAP_CARD_HEIGHT = 44;
// Elements this far outside the visible region are still painted, so nothing pops in.
inline constexpr float DIAGRAM_CULL_MARGIN = 48;

inline constexpr std::string_view CONTROL_PLANE_TITLE = "Control Plane";
inline constexpr std::string_view CONTROL_PLANE_SUBTITLE = "PQ QUIC \u00b7 Rules & Audit";
inline constexpr std::string_view PLACEHOLDER_RELAY_SUBTITLE = "TLS 1.3 \u00b7 E2EE Fallback";
inline constexpr std::string_view DIAGRAM_FOOTNOTE =
    "Click any device, machine, or relay to isolate how it is linked. Bright fast packets = "
    "active data moving; muted line to relay = home relay.";

// A link that is neither highlighted nor sending, premultiplied.
inline constexpr kit::Colour DIMMED_LINK{21, 23, 25, 36};

// The three columns and the rows, from the painted area.
struct DiagramColumns {
  float column_width = 0;
  float devices_left = 0;
  float middle_left = 0;
  float machines_left = 0;
  float first_row_top = 0;
};

DiagramColumns diagram_columns(ImVec2 area_min, ImVec2 area_max, bool admin);

// A card's title cut at 22 characters and more to 20 and "…"; its subtitle at 26 to 24.
std::string map_card_title(std::string_view title);
std::string map_card_subtitle(std::string_view subtitle);

// Packets of one direction at `rate` bytes per second.
struct PacketStyle {
  int count = 1;
  // Turns of the curve per second.
  float speed = 0.45f;
  float radius = 3.5f;
  friend bool operator==(const PacketStyle&, const PacketStyle&) = default;
};
PacketStyle packet_style(double rate);

// "↑ 12.5 KB/s · ↓ 999 B/s · 12 ms": rates only while sending, the round trip when known.
std::string format_link_label(const MapLink& link, bool sending);

struct DiagramInputs {
  float width = 720;
  float height = 240;
  bool admin = false;
  std::span<const proto::Device* const> devices;
  // Never empty: the page puts in the placeholder.
  std::span<const MapRelay> relays;
  std::span<const proto::Device* const> machines;
  bool active_sessions_only = false;
  bool animate_packets = true;
  bool home_relays = true;
  bool machine_rules = true;
  std::span<const proto::PortRule> rules;
  std::span<const MapLink> links;
  const std::unordered_map<crypto::EndpointId, std::string>* home_relay_of = nullptr;
  // The toolkit's time of this frame, which drives the animation.
  double time = 0;
  MapInstant now;
  bool idle_dots = true;
  bool control_known = false;
  // The private address by which this device reaches a machine, when it has one.
  std::function<std::optional<base::Ipv4Address>(const crypto::EndpointId&)> private_ipv4;
};

// Draws the diagram at the cursor and the footnote under it; a click on a card sets or clears
// `selection`. True when a packet or an idle dot moved.
bool draw_connection_diagram(const DiagramInputs& inputs, std::optional<MapSelection>& selection);

} // namespace quorvel::desktop

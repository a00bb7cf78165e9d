#pragma once
// The panel beside the connection map that describes what is selected on it: a device or
// machine with its system, person, address, home relay, tags, ports, live connections and
// machine-to-machine rules; the control plane; or a relay with the devices homed on it and the
// flows through it. It only reads what the map already holds and draws; its two buttons queue
// a page change for the app. Window thread only.

#include "quorvel/desktop/app_state/app_command.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view CONTROL_PLANE_HEADING = "Control Plane";
inline constexpr std::string_view CONTROL_PLANE_ROLE =
    "Handles enrollment, signed-rule distribution, and the audit log index. Never sees "
    "terminal, file, or screen traffic.";
inline constexpr std::string_view CONTROL_PLANE_TRANSPORT =
    "Transport: QUIC with TLS 1.3 \u00b7 X25519MLKEM768 \u00b7 AES-256-GCM";
inline constexpr std::string_view VIEW_NETWORK_LOGS = "View network logs";
inline constexpr std::string_view UNLISTED_RELAY_HEADING = "Encrypted Relays";
inline constexpr std::string_view RELAY_ROLE =
    "Forwards end-to-end encrypted QUIC packets when UDP hole-punching cannot form a direct "
    "path. Devices automatically pick the lowest-latency regional relay.";
inline constexpr std::string_view RELAY_SEES = "Relays see only timing and packet sizes, never "
                                               "session content.";
inline constexpr std::string_view MANAGE_RELAYS = "Manage relays";
inline constexpr std::string_view NO_LIVE_CONNECTION =
    "No active QUIC connection reported right now.";
inline constexpr std::string_view MACHINE_TO_MACHINE_RULES = "Machine-to-machine rules";

// One end of a connection on the map.
struct MapEnd {
  // None: the control plane.
  std::optional<crypto::EndpointId> device;
  std::string name;
};

struct MapLiveConnection {
  // One end, always a device.
  crypto::EndpointId a;
  std::string a_name;
  MapEnd b;
  // The relay's address it passes through; none for a direct path.
  std::optional<std::string> relay;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_datagrams = 0;
  std::uint64_t received_datagrams = 0;
  std::optional<std::uint32_t> rtt_ms;
};

struct MapRule {
  std::string from;
  std::string to;
  // As the rules write them ("22, 8000-8100").
  std::string ports;
};

struct MapHomeRelay {
  // The relay's address, as the relay list and the connections name it.
  std::string address;
  std::string label;
  // One of the network's own relays, not a regional or fallback one.
  bool own = false;
};

struct MapPanelDevice {
  crypto::EndpointId id;
  std::string name;
  std::string os;
  std::string arch;
  std::string version;
  std::optional<std::string> person;
  std::optional<proto::Ipv4Address> private_v4;
  // This computer reaches it under a remapped local address.
  bool remapped = false;
  std::optional<MapHomeRelay> home_relay;
  std::vector<std::string> tags;
  // As the rules write them; empty without allowed ports.
  std::string allowed_ports;
  // The machine-to-machine rules the map lists for it.
  std::vector<MapRule> rules;
};

struct MapRelay {
  // Reduced; empty for the placeholder that stands for relays when the map knows none.
  std::string address;
  std::string name;
  // The shown devices whose home relay it is.
  std::uint64_t homed = 0;
  // One of the network's own relays.
  bool own = false;
  // A public relay this network may fall back to besides its own.
  bool fallback = false;
};

namespace map_selection {
struct Device {
  crypto::EndpointId id;
};
struct ControlPlane {};
struct Relay {
  std::string address;
};
} // namespace map_selection
using MapSelection =
    std::variant<map_selection::Device, map_selection::ControlPlane, map_selection::Relay>;

struct MapPanelView {
  MapSelection selection;
  std::span<const MapPanelDevice> machines;
  // The devices that are not machines.
  std::span<const MapPanelDevice> devices;
  std::span<const MapLiveConnection> connections;
  std::span<const MapRelay> relays;
  // The map lets its panel change the page.
  bool page_actions = false;
};

// "• db — relayed via relay.example · open (1.5 MB sent, 999 B recv) · 30 datagrams (20 / 10)
// · 12 ms", seen from `own`, the one end of the connection the panel describes.
std::string live_connection_line(const MapLiveConnection& connection,
                                 const crypto::EndpointId& own);

// The panel of `view`'s selection; a device the map no longer holds draws nothing. "View network
// logs" queues the Activity page, "Manage relays" the Network page's Relays tab.
void draw_map_selection_panel(const MapPanelView& view, AppCommands& commands);

} // namespace quorvel::desktop

#pragma once
// The protocol ids of the mesh and the codes with which connections and streams close.
//
// A device opens a QUIC connection to another device's endpoint id with one of these ids as
// its ALPN; the id, of the form "quorvel/<name>/<version>", fixes which messages the streams
// of that connection carry, so a new message layout gets a new id rather than a version field
// in the frames. Every program of the system takes the ids and the close codes from here.

#include <cstdint>
#include <string_view>

namespace quorvel::proto {

// Served by the control plane.
// Control requests and replies, the watch stream, the connection map.
inline constexpr std::string_view CONTROL_PROTOCOL = "quorvel/control/4";
// The signed-rules exchange.
inline constexpr std::string_view TRUST_PROTOCOL = "quorvel/trust/1";
// Allowed ports, port rules and the network map.
inline constexpr std::string_view NETWORK_PROTOCOL = "quorvel/network/1";
// The network's DNS settings.
inline constexpr std::string_view DNS_SETTINGS_PROTOCOL = "quorvel/network/2";
// Offered subnets and exits.
inline constexpr std::string_view SUBNET_PROTOCOL = "quorvel/subnet/1";
// Machines' HTTPS certificates.
inline constexpr std::string_view HTTPS_PROTOCOL = "quorvel/https/1";
// The network's console on a website.
inline constexpr std::string_view CONSOLE_PROTOCOL = "quorvel/console/1";
// Releases and their installers.
inline constexpr std::string_view UPDATE_PROTOCOL = "quorvel/update/1";

// Served by a machine's agent.
// Commands, terminals, files, the screen and logs.
inline constexpr std::string_view AGENT_PROTOCOL = "quorvel/agent/4";
// The same messages cut into compressed blocks.
inline constexpr std::string_view AGENT_PACKED_PROTOCOL = "quorvel/agent/4/packed";
// The machine's serial ports.
inline constexpr std::string_view DEVICE_PROTOCOL = "quorvel/device/1";
// A port of the machine forwarded to the asking device.
inline constexpr std::string_view PORT_PROTOCOL = "quorvel/port/1";
// Hosts behind the machine: name lookups and connections.
inline constexpr std::string_view BEHIND_PROTOCOL = "quorvel/behind/1";
// The machine's USB devices.
inline constexpr std::string_view USB_PROTOCOL = "quorvel/usb/1";
// IP packets of the network's private addresses.
inline constexpr std::string_view IP_PROTOCOL = "quorvel/ip/1";

// Served by the app and the agent: questions about a device's own updates.
inline constexpr std::string_view UPGRADE_PROTOCOL = "quorvel/upgrade/1";

// The application error code and reason with which a connection or stream is closed.
struct CloseReason {
  std::uint64_t code = 0;
  std::string_view reason;

  friend constexpr bool operator==(const CloseReason&, const CloseReason&) = default;
};

// The normal end of a connection or stream.
inline constexpr CloseReason CLOSE_DONE{0, "done"};
// Refusals: the peer may not use this protocol, no connection slot is free, nothing arrived
// within the idle time.
inline constexpr CloseReason CLOSE_UNAUTHORIZED{403, "unauthorized"};
inline constexpr CloseReason CLOSE_TOO_MANY_CONNECTIONS{429, "too many connections"};
inline constexpr CloseReason CLOSE_IDLE{408, "idle"};
// The peer's post-quantum proof for the TLS session is missing or wrong.
inline constexpr CloseReason CLOSE_NO_PQ_PROOF{4033, "no post-quantum proof"};

} // namespace quorvel::proto

#pragma once
// The connection map of a network: the control plane pairs the halves that both ends of
// every connection report into which devices are connected to which, by which way, and how
// that changed. Admins' apps get it with the control request `ConnectionMap`, and can ask
// both ends of a connection to report at once with `ReportNow`.
//
// Wire layouts, fields in order (lists are a count and the elements, `?` an option byte):
//
//     ConnectionMap    reports (two bools), map_size u32, now_ms u64, devices, connections,
//                      changes
//     MapDevice        id (32 raw bytes), name, kind, online, relays, public_address
//     MapConnection    connection u64, a (32 raw bytes), b (MapDeviceKind), from_a?, from_b?
//     KeptHalf         half, received_ms u64, since_ms u64, unknown_since_ms?
//     MapChange        time_ms, a, b, by, connection, way_before, way_after, vpn_before,
//                      vpn_after
//     ReportNowAnswer  device (32 raw bytes), asked (ReportNowResult index)
//
// Unlike the `Settings` reply, the two bools of `reports` here are required: a byte above 1
// fails the map.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {

// Whether a network's devices report their connection halves, and whether the control
// plane keeps the log of connection changes.
struct Reports {
  bool on = false;
  bool log = false;

  friend bool operator==(const Reports&, const Reports&) = default;
};

struct MapDevice {
  EndpointId id;
  std::string name;
  DeviceKind kind = DeviceKind::Agent;
  bool online = false;
  // Relay URLs at which it is reachable.
  std::vector<std::string> relays;
  // It has a direct address on the public internet.
  bool public_address = false;

  friend bool operator==(const MapDevice&, const MapDevice&) = default;
};

// A half as the control plane keeps it.
struct KeptHalf {
  Half half;
  // When the control plane received it, milliseconds since 1970.
  std::uint64_t received_ms = 0;
  // The start of the half's present record.
  std::uint64_t since_ms = 0;
  // Since when the control plane has lacked this half's state (the watch stream that
  // brought it ended, for example).
  std::optional<std::uint64_t> unknown_since_ms;

  friend bool operator==(const KeptHalf&, const KeptHalf&) = default;
};

struct MapConnection {
  ConnectionId connection = 0;
  // One end, always a device.
  EndpointId a;
  MapDeviceKind b;
  // What `a` reported.
  std::optional<KeptHalf> from_a;
  // What `b` reported; never present when `b` is the control plane, which reports no
  // halves of its own.
  std::optional<KeptHalf> from_b;

  friend bool operator==(const MapConnection&, const MapConnection&) = default;
};

// One entry of the kept log of changes of ways.
struct MapChange {
  std::uint64_t time_ms = 0;
  EndpointId a;
  MapDeviceKind b;
  // The device whose half reported the change.
  EndpointId by;
  ConnectionId connection = 0;
  Way way_before;
  Way way_after;
  // Traffic left through another VPN before, and leaves through one after.
  bool vpn_before = false;
  bool vpn_after = false;

  friend bool operator==(const MapChange&, const MapChange&) = default;
};

struct ConnectionMap {
  Reports reports;
  // The network's map size setting.
  std::uint32_t map_size = 0;
  // The control plane's time when it made the map, milliseconds since 1970.
  std::uint64_t now_ms = 0;
  std::vector<MapDevice> devices;
  std::vector<MapConnection> connections;
  std::vector<MapChange> changes;

  friend bool operator==(const ConnectionMap&, const ConnectionMap&) = default;
};

// How the control plane passed on a `ReportNow` to one device.
enum class ReportNowResult {
  // Asked over its watch stream.
  Sent,
  // It has no watch stream open.
  Offline,
  // Its program is too old to be asked.
  TooOld,
};
constexpr std::uint32_t variant_count(ReportNowResult) {
  return 3;
}

struct ReportNowAnswer {
  EndpointId device;
  ReportNowResult asked = ReportNowResult::Sent;

  friend bool operator==(const ReportNowAnswer&, const ReportNowAnswer&) = default;
};

// Encoded and decoded by code compiled once, in connection_map.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ConnectionMap&);
extern template base::Result<void> decode_value(Reader&, ConnectionMap&);

} // namespace quorvel::proto

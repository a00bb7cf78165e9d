#pragma once
// The records with which the control plane and the devices describe a device.
//
// They travel inside control requests and replies, the control watch stream and the
// connection map, and they feed the node's address lookup. Wire layouts, fields in order:
//
//     DeviceInfo     hostname, os, arch, version: four strings
//     Device         id (32 raw bytes), name, kind, role, info, online, last_seen_ms?,
//                    addrs, tags, access?, user?, status, expires_ms?
//     DeviceAddrs    relays, direct: two lists of strings
//     MapDeviceKind  0 Device + 32 raw bytes | 1 Control | 2 Unknown
//
// An index beyond an enum's variants fails the whole message that carries the record.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/endpoint_id.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// What a device says about itself when it joins, signs in or watches.
struct DeviceInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  // The program's version text.
  std::string version;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

enum class DeviceKind {
  // A machine that runs the agent.
  Agent,
  // The app or the command-line tool.
  Client,
};
constexpr std::uint32_t variant_count(DeviceKind) {
  return 2;
}

enum class MemberRole { Admin, Member };
constexpr std::uint32_t variant_count(MemberRole) {
  return 2;
}

enum class DeviceStatus {
  Active,
  // Waits for an admin's approval.
  Pending,
  Expired,
};
constexpr std::uint32_t variant_count(DeviceStatus) {
  return 3;
}

// How a device can be reached now.
struct DeviceAddrs {
  // Relay URLs; an entry may carry "#" and the relay's access key after the URL.
  std::vector<std::string> relays;
  // Direct socket addresses in their usual text form.
  std::vector<std::string> direct;

  friend bool operator==(const DeviceAddrs&, const DeviceAddrs&) = default;
};

// A device as the control plane knows it.
struct Device {
  EndpointId id;
  // Unique in the network, compared without regard to ASCII case.
  std::string name;
  DeviceKind kind = DeviceKind::Agent;
  MemberRole role = MemberRole::Member;
  // As last reported by the device.
  DeviceInfo info;
  // It has an open watch stream now.
  bool online = false;
  // Milliseconds since 1970 of its last connection.
  std::optional<std::uint64_t> last_seen_ms;
  DeviceAddrs addrs;
  std::vector<std::string> tags;
  // The access text that the control plane shows for it.
  std::optional<std::string> access;
  // The e-mail of its person.
  std::optional<std::string> user;
  DeviceStatus status = DeviceStatus::Active;
  // Milliseconds since 1970 when its enrolment expires (people's devices in a network with a
  // device age limit).
  std::optional<std::uint64_t> expires_ms;

  friend bool operator==(const Device&, const Device&) = default;
};

// An end of a connection, as connection halves and the connection map name it.
struct MapDeviceKind {
  // Another device.
  struct Device {
    EndpointId id;
    friend bool operator==(const Device&, const Device&) = default;
  };
  // The control plane itself.
  struct Control {
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Device, Control, Unknown> value;

  friend bool operator==(const MapDeviceKind&, const MapDeviceKind&) = default;
};

// Encoded and decoded by code compiled once, in device.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const DeviceInfo&);
extern template base::Result<void> decode_value(Reader&, DeviceInfo&);
extern template base::Result<void> encode_value(Writer&, const Device&);
extern template base::Result<void> decode_value(Reader&, Device&);

} // namespace quorvel::proto

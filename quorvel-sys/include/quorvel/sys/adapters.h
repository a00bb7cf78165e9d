#pragma once
// This machine's network adapters as the system describes them: names, the kind of link,
// flags and addresses. Used to judge where traffic leaves the machine (through an ordinary
// adapter, another VPN's, or the network's own), and the local address the system would send
// from toward a destination.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// Interface types, as the IANA numbers them (the numbers other platforms report).
inline constexpr std::uint32_t IF_TYPE_OTHER = 1;
inline constexpr std::uint32_t IF_TYPE_ETHERNET = 6;
inline constexpr std::uint32_t IF_TYPE_PPP = 23;
inline constexpr std::uint32_t IF_TYPE_LOOPBACK = 24;
inline constexpr std::uint32_t IF_TYPE_PROPRIETARY_VIRTUAL = 53;
inline constexpr std::uint32_t IF_TYPE_WIRELESS = 71;
inline constexpr std::uint32_t IF_TYPE_TUNNEL = 131;

// The loopback interface's system name.
inline constexpr std::string_view LOOPBACK_NAME = "lo";

struct AdapterFlags {
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  bool multicast = false;

  friend bool operator==(const AdapterFlags&, const AdapterFlags&) = default;
};

struct Adapter {
  // The system's name ("eth0").
  std::string name;
  // The name people gave it, when it has one (on Linux the interface's alias).
  std::optional<std::string> friendly_name;
  // What kind of device it is, when the system says (on Linux the link kind: "wireguard",
  // "tun", "bridge").
  std::optional<std::string> description;
  // One of the IF_TYPE_ numbers.
  std::uint32_t interface_type = IF_TYPE_OTHER;
  AdapterFlags flags;
  std::vector<base::Ipv4Address> ipv4;
  std::vector<base::Ipv6Address> ipv6;

  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Every adapter with its addresses of both families, in the system's order; adapters without
// an address are listed too. Asks the kernel; it does not wait on the network. Fails with the
// system's error.
base::Result<std::vector<Adapter>> list_adapters();

// The local address the system would send from toward `destination`: a UDP socket of its
// family is connected there, which sends nothing, and asked for its address. Fails with the
// system's error, for instance when no route leads there.
base::Result<base::IpAddress> route_source_address(const base::SocketAddress& destination);

} // namespace quorvel::sys

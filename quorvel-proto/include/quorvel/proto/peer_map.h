#pragma once
// A device's view of the network's private IP network, as the control plane streams it on a
// watch of the network protocol and shows it in the console's overview.
//
// Wire layouts, fields in order (addresses as their raw 4 or 16 bytes, no family index):
//
//     NetworkRanges  v4 [4 bytes], v6 [16 bytes]
//     Peer           id [32 bytes], name, v4 [4 bytes]?, ports PortRanges, service bool
//     PeerMap        ranges NetworkRanges, label, me Peer, peers [Peer], old [OldDomain]

#include "quorvel/proto/address.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings_form.h"
#include "quorvel/proto/port_ranges.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {

// The starts of the network's IPv4 /20 and IPv6 /48.
struct NetworkRanges {
  Ipv4Address v4{};
  Ipv6Address v6{};
  friend bool operator==(const NetworkRanges&, const NetworkRanges&) = default;
};

struct Peer {
  EndpointId id;
  std::string name;
  // Its address in the private network, when it has a host number.
  std::optional<Ipv4Address> v4;
  // The ports that rules for ports open between the viewing device and this one.
  PortRanges ports;
  // Its network service currently serves programs of the network.
  bool service = false;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct PeerMap {
  NetworkRanges ranges;
  // The network's DNS domain label.
  std::string label;
  // The viewing device itself, with no ports.
  Peer me;
  std::vector<Peer> peers;
  // Domains that the network gave up and still answers for.
  std::vector<OldDomain> old;
  friend bool operator==(const PeerMap&, const PeerMap&) = default;
};

// A device's private IPv6 address: the network's /48 prefix, then the first ten bytes of its
// id.
inline Ipv6Address private_ipv6_address(const NetworkRanges& ranges, const EndpointId& id) {
  constexpr std::size_t PREFIX_BYTES = 6;
  Ipv6Address address = ranges.v6;
  std::copy_n(id.bytes().begin(), address.octets.size() - PREFIX_BYTES,
              address.octets.begin() + PREFIX_BYTES);
  return address;
}

} // namespace quorvel::proto

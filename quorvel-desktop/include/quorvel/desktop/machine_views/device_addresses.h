#pragma once
// The private IPv4 address of a device as this computer uses it: the network's address, or the
// one at the same place in the range the private network service on this computer had to move
// to.

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/peer_map.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct DeviceAddressRecord {
  proto::EndpointId id;
  std::optional<proto::Ipv4Address> private_ipv4;
};

// What the app's picture of the network says about addresses.
struct AddressView {
  DeviceAddressRecord own;
  std::vector<DeviceAddressRecord> devices;
  // The network's private IPv6 network address, which tells one network from another.
  proto::Ipv6Address v6_range{};
  // The first address of the network's private /20.
  proto::Ipv4Address base{};
};

// The addresses of the session's network overview.
AddressView address_view_of_names(const proto::PeerMap& names);

// The private network service on this computer, as its last status said.
struct PrivateNetworkHere {
  bool carries = false;
  proto::Ipv6Address v6_range{};
  proto::Ipv4Address base{};
  // The first address of the range it uses here instead, when it had to move.
  std::optional<proto::Ipv4Address> moved_base;
  friend bool operator==(const PrivateNetworkHere&, const PrivateNetworkHere&) = default;
};

struct PrivateAddressHere {
  proto::Ipv4Address address;
  // The address is this computer's own for the device, not the network-wide one.
  bool only_here = false;
  friend bool operator==(const PrivateAddressHere&, const PrivateAddressHere&) = default;
};

std::optional<PrivateAddressHere> device_private_ipv4_here(const std::optional<AddressView>& view,
                                                           const PrivateNetworkHere& here,
                                                           const proto::EndpointId& id);

// The private address as a dotted quad and the first public one of `reported` (the device's
// reported addresses); either may be absent.
struct DeviceAddressTexts {
  std::optional<std::string> private_text;
  std::optional<std::string> public_text;
  friend bool operator==(const DeviceAddressTexts&, const DeviceAddressTexts&) = default;
};
DeviceAddressTexts device_address_texts(const std::optional<AddressView>& view,
                                        const PrivateNetworkHere& here, const proto::EndpointId& id,
                                        std::span<const std::string> reported);

// Hands the device's address texts to `address_row` (the Machines page's address row) when it
// has at least one; draws nothing otherwise.
void show_device_addresses(const std::optional<AddressView>& view, const PrivateNetworkHere& here,
                           const proto::EndpointId& id, std::span<const std::string> reported,
                           const std::function<void(const DeviceAddressTexts&)>& address_row);

} // namespace quorvel::desktop

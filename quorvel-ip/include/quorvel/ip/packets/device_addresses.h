#pragma once
// A device's own addresses in the private network: an IPv6 address always, an IPv4 address
// when the device has a host number in the network's IPv4 block.

#include "quorvel/base/ip_address.h"

#include <optional>

namespace quorvel::ip {

struct DeviceAddresses {
  std::optional<base::Ipv4Address> v4;
  base::Ipv6Address v6;
  friend bool operator==(const DeviceAddresses&, const DeviceAddresses&) = default;
};

} // namespace quorvel::ip

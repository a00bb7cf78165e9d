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

// Whether `address` is one of the device's: an IPv4 address only if the device has one.
inline bool is_address_of(const base::IpAddress& address, const DeviceAddresses& device) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return device.v4 && *device.v4 == *v4;
  }
  return *address.v6() == device.v6;
}

} // namespace quorvel::ip

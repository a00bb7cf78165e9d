#pragma once
// The IP addresses of this machine's network interfaces, as the system lists them.
//
// An endpoint bound to the unspecified address is reachable at each of these; it tells its
// peers about them so that two machines on one network find the direct way.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::sys {

struct InterfaceAddress {
  // The interface's name ("eth0") and index (the zone of its IPv6 link-local addresses).
  std::string name;
  std::uint32_t index = 0;
  base::IpAddress address;
  bool up = false;
  bool loopback = false;
  // The length of the network the address is in (from its netmask).
  std::uint8_t prefix_length = 0;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Every IPv4 and IPv6 address of every interface, in the system's order. Asks the kernel
// once; it does not wait on the network. Fails with the system's error.
base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

} // namespace quorvel::sys

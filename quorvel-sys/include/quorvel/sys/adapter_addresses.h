#pragma once
// Addresses of a network adapter, given and taken through the kernel's routing socket in
// the calling thread's network namespace.
//
// An address that may be a source gets its network's route from the kernel, with metric
// ADAPTER_ROUTE_METRIC, so that the adapter's own networks are found there first. A host
// address that must never be a source (the resolver's addresses, for one) gets no route of
// its network, and for IPv6 a preferred lifetime of 0, which keeps the system from choosing it
// as a source. IPv6 addresses skip duplicate-address detection, so they work at once.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <compare>
#include <cstdint>
#include <vector>

namespace quorvel::sys {

inline constexpr std::uint32_t ADAPTER_ROUTE_METRIC = 5;

enum class AddressUse { Source, NeverSource };

struct AdapterAddress {
  base::IpAddress address;
  std::uint8_t prefix_length = 0;
  AddressUse use = AddressUse::Source;

  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

// Adds `address` to the interface, or replaces the one of the same address with it. Fails with
// the system's error.
base::Result<void> add_adapter_address(unsigned interface_index, const AdapterAddress& address);

// Removes every address equal to `address` from the interface, whatever its prefix; an address
// that is not there is no failure. Fails with the system's error.
base::Result<void> remove_adapter_address(unsigned interface_index, const base::IpAddress& address);

// The interface's addresses of both families, IPv4 first, in the order the system gives them.
base::Result<std::vector<AdapterAddress>> read_adapter_addresses(unsigned interface_index);

} // namespace quorvel::sys

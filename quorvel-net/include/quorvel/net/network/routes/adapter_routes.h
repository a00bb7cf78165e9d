#pragma once
// The routes of the networks that the network service reaches through machines: each on the
// adapter, with a metric high enough that any route of the computer's own wins.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>

namespace quorvel::net {

inline constexpr std::uint32_t NETWORK_ROUTE_METRIC = 4000;

// Adds (or makes anew) the route of `network` on the adapter, giving its traffic the source
// `via` when there is one. Fails with the system's error.
base::Result<void> add_network_route(unsigned adapter_index, const proto::Subnet& network,
                                     const std::optional<base::IpAddress>& via);

// Removes the route of `network` from the adapter; one that is gone already is no failure.
base::Result<void> remove_network_route(unsigned adapter_index, const proto::Subnet& network);

} // namespace quorvel::net

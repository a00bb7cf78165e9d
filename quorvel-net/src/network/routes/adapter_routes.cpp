/*
 * Adds and removes the system route that leads a network through the adapter. Removal names the
 * same network, adapter and metric as the addition, but leaves out the address given as via.
 */
#include "quorvel/net/network/routes/adapter_routes.h"

#include "quorvel/sys/route_table.h"

namespace quorvel::net {

base::Result<void> add_network_route(unsigned adapter_index, const proto::Subnet& network,
                                     const std::optional<base::IpAddress>& via) {
  return sys::add_route(
      {network.address, network.length, adapter_index, std::nullopt, via, NETWORK_ROUTE_METRIC});
}

base::Result<void> remove_network_route(unsigned adapter_index, const proto::Subnet& network) {
  return sys::remove_route({network.address, network.length, adapter_index, std::nullopt,
                            std::nullopt, NETWORK_ROUTE_METRIC});
}

} // namespace quorvel::net

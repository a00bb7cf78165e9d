/*
 * Waits until an endpoint lists a relay among its addresses, going by address changes and not by a
 * timer.
 */
#include "quorvel/mesh/node/node_online.h"

#include <algorithm>

namespace quorvel::mesh {

bool has_relay_address(const transport::TransportAddresses& addresses) {
  return std::ranges::any_of(addresses, [](const transport::TransportAddress& address) {
    return std::holds_alternative<transport::RelayUrl>(address);
  });
}

boost::asio::awaitable<base::Result<void>> wait_until_online(transport::Endpoint endpoint) {
  transport::TransportAddresses seen = co_await endpoint.addresses();
  while (!has_relay_address(seen)) {
    // Passing the set just examined asks for a change relative to it. The wait has no time limit
    // of its own; callers add one.
    auto changed = co_await endpoint.addresses_changed(seen);
    if (!changed) {
      co_return std::move(changed.error());
    }
    seen = std::move(*changed);
  }
  co_return base::ok();
}

} // namespace quorvel::mesh

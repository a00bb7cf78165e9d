/*
 * Builds a Connectivity, either with a default relay map and no lookups or from a PublicServices.
 */
#include "quorvel/transport/lookup/public_services.h"

namespace quorvel::transport {

Connectivity minimal_connectivity() {
  return Connectivity{RelayMap(), {}};
}

Connectivity public_connectivity(const PublicServices& services, std::shared_ptr<Resolver> resolver,
                                 base::Clock* clock) {
  Connectivity connectivity{RelayMap(services.relays), {}};
  // Without an address service the lookups stay empty, and resolver and clock go unused.
  if (services.address_service) {
    connectivity.lookups.push_back(
        std::make_shared<DnsAddressLookup>(*services.address_service, std::move(resolver), clock));
  }
  return connectivity;
}

} // namespace quorvel::transport

#pragma once
// The layer's two configurations of where an endpoint finds relays and other endpoints.
//
// The public one uses the default public relays and publishes to and looks up in the public
// address service; the minimal one has no relay and no address lookup, so an endpoint that
// uses it tells no outside service anything. No public relay or address service exists for
// this layer: both settings are empty unless a program or a test sets them, and with them
// empty the public configuration finds no relay and publishes nowhere.

#include "quorvel/transport/dns/resolver.h"
#include "quorvel/transport/lookup/address_lookup.h"
#include "quorvel/transport/lookup/dns_address_lookup.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/clock.h"

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::transport {

struct PublicServices {
  // The default public relays: none built in.
  std::vector<RelayConfig> relays;
  // The public address service: none built in.
  std::optional<AddressServiceConfig> address_service;
};

// What a configuration gives an endpoint: a relay map of its own and its address lookups.
struct Connectivity {
  RelayMap relays;
  std::vector<std::shared_ptr<AddressLookup>> lookups;
};

// No relay and no lookup.
Connectivity minimal_connectivity();

// A fresh relay map of `services.relays` and, when `services` names an address service, a
// lookup that publishes to it and asks it through `resolver`. `clock` (null: the system
// clock) must outlive the lookup.
Connectivity public_connectivity(const PublicServices& services, std::shared_ptr<Resolver> resolver,
                                 base::Clock* clock = nullptr);

} // namespace quorvel::transport

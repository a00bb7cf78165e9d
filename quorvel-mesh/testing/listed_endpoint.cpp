/*
 * Binds an endpoint with the key's transport key and enters every local address it reports in the
 * lookup under the key's id. A key or bind error is handed back to the caller, and the lookup is
 * then left untouched.
 */
#include "quorvel/mesh/testing/listed_endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include <utility>

namespace quorvel::mesh::testing {

base::Result<transport::Endpoint> bind_listed_endpoint(boost::asio::any_io_executor executor,
                                                       const DeviceKey& key,
                                                       std::vector<std::string> protocols,
                                                       transport::MemoryLookup& lookup) {
  auto secret = key.transport_key();
  if (!secret) {
    return std::move(secret.error());
  }
  auto endpoint =
      transport::Endpoint::bind(std::move(executor), std::move(*secret),
                                transport::testing::loopback_config(std::move(protocols)));
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  // The addresses are read from the bound endpoint, so this must follow the bind.
  transport::TransportAddresses addresses;
  for (const auto& address : endpoint->local_addresses()) {
    addresses.insert(address);
  }
  lookup.add(key.id(), addresses);
  return endpoint;
}

} // namespace quorvel::mesh::testing

/*
 * Binds a test endpoint that resolves others through the shared lookup, and separately enters an
 * endpoint's addresses there. Binding alone publishes nothing: until publish_endpoint has run, the
 * lookup gains no entry from here for the key.
 */
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorvel::mesh::testing {

transport::Endpoint bind_loopback_endpoint(boost::asio::any_io_executor executor,
                                           const DeviceKey& key, std::vector<std::string> protocols,
                                           std::shared_ptr<transport::MemoryLookup> lookup,
                                           std::optional<transport::TransportSettings> transport) {
  auto config = transport::testing::loopback_config(std::move(protocols));
  config.lookups = {std::move(lookup)};
  if (transport) {
    config.transport = *transport;
  }
  auto endpoint =
      transport::Endpoint::bind(std::move(executor), *key.transport_key(), std::move(config));
  // EXPECT rather than ASSERT, which needs a function returning void; the failure is recorded with
  // its text, and value() below then throws.
  EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
  return std::move(endpoint).value();
}

void publish_endpoint(transport::MemoryLookup& lookup, const DeviceKey& key,
                      const transport::Endpoint& endpoint) {
  transport::TransportAddresses addresses;
  for (const auto& address : endpoint.local_addresses()) {
    addresses.insert(address);
  }
  lookup.add(key.id(), addresses);
}

} // namespace quorvel::mesh::testing

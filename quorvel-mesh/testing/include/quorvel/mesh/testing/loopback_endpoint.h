#pragma once
// A device's endpoint on loopback for tests, and telling others where it listens.

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

// Binds `key`'s endpoint on loopback, serving `protocols` and finding other endpoints through
// `lookup`, with the QUIC settings `transport` (none: the loopback ones). A bind that fails
// fails the test and throws.
transport::Endpoint
bind_loopback_endpoint(boost::asio::any_io_executor executor, const DeviceKey& key,
                       std::vector<std::string> protocols,
                       std::shared_ptr<transport::MemoryLookup> lookup,
                       std::optional<transport::TransportSettings> transport = std::nullopt);

// Records in `lookup` the addresses that `endpoint` of `key` listens on.
void publish_endpoint(transport::MemoryLookup& lookup, const DeviceKey& key,
                      const transport::Endpoint& endpoint);

} // namespace quorvel::mesh::testing

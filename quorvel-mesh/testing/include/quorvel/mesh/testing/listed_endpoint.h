#pragma once
// The endpoint of a device double on loopback, listed in the devices' lookup under its key, so
// that a node of the test reaches it by id alone.

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

namespace quorvel::mesh::testing {

// An endpoint of `key` on 127.0.0.1 serving `protocols`, its addresses added to `lookup`.
base::Result<transport::Endpoint> bind_listed_endpoint(boost::asio::any_io_executor executor,
                                                       const DeviceKey& key,
                                                       std::vector<std::string> protocols,
                                                       transport::MemoryLookup& lookup);

} // namespace quorvel::mesh::testing

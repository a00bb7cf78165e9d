#pragma once
// The id of a device key made for the test, unlike any other.

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/crypto/endpoint_id.h"

namespace quorvel::agent::testing {

inline crypto::EndpointId new_id() {
  return mesh::DeviceKey::generate().value().id();
}

} // namespace quorvel::agent::testing

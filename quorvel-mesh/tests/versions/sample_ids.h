#pragma once
// Device ids for the versions tests: distinct for every number, and no valid key is needed
// where the tests ask no real device.

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>

namespace quorvel::mesh::testing {

inline crypto::EndpointId sample_id(std::uint16_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return crypto::EndpointId(bytes);
}

} // namespace quorvel::mesh::testing

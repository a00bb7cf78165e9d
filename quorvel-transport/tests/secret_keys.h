#pragma once
// Endpoint keys for the tests, each made from a seed of one repeated byte.

#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/base/bytes.h"

#include <cstdint>

namespace quorvel::transport {

inline SecretKey key_of(std::uint8_t seed_byte) {
  base::Bytes seed(32, seed_byte);
  return *SecretKey::from_bytes(seed);
}

} // namespace quorvel::transport

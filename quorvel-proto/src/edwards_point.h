#pragma once
// The Montgomery form of an Ed25519 public key, for X25519 with a device's identity key.

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>
#include <optional>

namespace quorvel::proto::detail {

// Decodes 32 bytes as a compressed Edwards point the way Ed25519 defines it (y below the
// field prime, a square root for x, no "negative" zero x) and gives u = (1 + y) / (1 - y),
// little-endian; u is 0 for y = 1, where the division has no answer. Points of small order
// decode: refusing them is the key agreement's business. Nothing for bytes that are not a
// point.
std::optional<std::array<std::uint8_t, 32>> montgomery_of_edwards(base::ByteView point);

} // namespace quorvel::proto::detail

#pragma once
// HMAC with SHA-256 (RFC 2104): a tag that only holders of the key can make, for tokens a
// party issues and later checks itself.

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto {

using HmacSha256Tag = std::array<std::uint8_t, 32>;

// The tag of `message` under `key` (any length).
HmacSha256Tag hmac_sha256(base::ByteView key, base::ByteView message);

} // namespace quorvel::crypto

#pragma once
// HKDF with SHA-256 (RFC 5869): keys of a given length, each bound to its purpose by `info`,
// from a shared secret.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <span>

namespace quorvel::crypto {

// Extracts from `secret` with `salt`, then expands with `info` into all of `out` (at most
// 255 * 32 bytes). Fails with kind InvalidInput for a longer `out`, kind Other when OpenSSL
// fails.
base::Result<void> hkdf_sha256(base::ByteView secret, base::ByteView salt, base::ByteView info,
                               std::span<std::uint8_t> out);

} // namespace quorvel::crypto

#pragma once
// HKDF (RFC 5869): keys of a given length, each bound to its purpose by `info`, from a shared
// secret. In one call with SHA-256, or as its two steps with the hash a protocol names (TLS 1.3
// and QUIC derive their keys by the steps, with the hash of the cipher suite).

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

enum class HkdfHash { Sha256, Sha384 };

// The length of the hash's output: that of a pseudorandom key.
std::size_t hkdf_hash_bytes(HkdfHash hash);

// Extracts from `secret` with `salt`, then expands with `info` into all of `out` (at most
// 255 * 32 bytes). Fails with kind InvalidInput for a longer `out`, kind Other when OpenSSL
// fails.
base::Result<void> hkdf_sha256(base::ByteView secret, base::ByteView salt, base::ByteView info,
                               std::span<std::uint8_t> out);

// HKDF-Extract: the pseudorandom key of `secret` with `salt`, into `out`, which holds exactly
// `hkdf_hash_bytes(hash)` bytes. Fails with kind InvalidInput for another length, kind Other
// when OpenSSL fails.
base::Result<void> hkdf_extract(HkdfHash hash, base::ByteView secret, base::ByteView salt,
                                std::span<std::uint8_t> out);

// HKDF-Expand: all of `out` from the pseudorandom key `key` with `info` (at most 255 times
// the hash's length). Fails with kind InvalidInput for a longer `out`, kind Other when OpenSSL
// fails.
base::Result<void> hkdf_expand(HkdfHash hash, base::ByteView key, base::ByteView info,
                               std::span<std::uint8_t> out);

} // namespace quorvel::crypto

#pragma once
// Ed25519 keys read as X25519 keys: both live on curve25519, Ed25519 in its Edwards form and
// X25519 in its Montgomery form, so a device's identity key also serves for key agreement.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/x25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <optional>

namespace quorvel::crypto {

// Decodes 32 bytes as a compressed Edwards point the way Ed25519 defines it (y below the
// field prime, a square root for x, no "negative" zero x) and gives its Montgomery u =
// (1 + y) / (1 - y), little-endian; u is 0 for y = 1, where the division has no answer.
// Points of small order convert: refusing them is the key agreement's business (X25519
// refuses the all-zero secret they give). Nothing for bytes that are not a point. Pure.
std::optional<X25519PublicKey> x25519_public_of_ed25519(base::ByteView point);

// The X25519 secret of an Ed25519 key: the first half of SHA-512 over its seed, clamped, so
// its public key is `x25519_public_of_ed25519` of the Ed25519 public key. Fails (kind Other)
// only when OpenSSL does.
base::Result<X25519SecretKey> x25519_secret_of_ed25519(const Ed25519SecretKey& key);

} // namespace quorvel::crypto

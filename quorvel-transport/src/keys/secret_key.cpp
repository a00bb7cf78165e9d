/*
 * Makes endpoint keys, fresh or from given bytes.
 */
#include "quorvel/transport/keys/secret_key.h"

namespace quorvel::transport {

// The public id is read from key_, as the parameter is already moved from; key_ must therefore be
// declared before public_id_.
SecretKey::SecretKey(crypto::Ed25519SecretKey key)
    : key_(std::move(key)), public_id_(key_.public_key()) {}

base::Result<SecretKey> SecretKey::generate() {
  auto key = crypto::Ed25519SecretKey::generate();
  if (!key) {
    return std::move(key.error()).context("making an endpoint key");
  }
  return SecretKey(std::move(*key));
}

base::Result<SecretKey> SecretKey::from_bytes(base::ByteView seed) {
  auto key = crypto::Ed25519SecretKey::from_bytes(seed);
  if (!key) {
    return std::move(key.error()).context("reading an endpoint key");
  }
  return SecretKey(std::move(*key));
}

} // namespace quorvel::transport

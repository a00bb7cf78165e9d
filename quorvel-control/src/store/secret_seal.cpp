/*
 * Turns a secret into text for storage, a fixed prefix followed by the sealed bytes in hex, and
 * turns such text back into the secret.
 */
#include "quorvel/control/store/secret_seal.h"

#include "quorvel/base/hex.h"

namespace quorvel::control {

base::Result<std::string> seal_secret_text(std::string_view secret, const SecretSeal& seal) {
  base::Result<base::Bytes> sealed = seal.seal(secret);
  if (!sealed) {
    return std::move(sealed.error());
  }
  return std::string(SEALED_SECRET_PREFIX) + base::to_hex(*sealed);
}

base::Result<std::string> open_secret_text(std::string_view stored, const SecretSeal& seal) {
  // Text without the prefix counts as never sealed and is returned as it stands.
  if (!stored.starts_with(SEALED_SECRET_PREFIX)) {
    return std::string(stored);
  }
  base::Result<base::Bytes> sealed = base::from_hex(stored.substr(SEALED_SECRET_PREFIX.size()));
  if (!sealed) {
    return std::move(sealed.error());
  }
  return seal.open(*sealed);
}

} // namespace quorvel::control

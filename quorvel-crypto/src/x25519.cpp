/*
 * Wraps OpenSSL's X25519 keys: generating a secret key, reading one from raw bytes and deriving a
 * shared secret with a peer. Both ways of making a key end in from_evp, which computes the public
 * key once and keeps it beside the OpenSSL handle. Derivation checks the length of the peer's
 * share, lets OpenSSL compute the secret and refuses an all-zero result.
 */
#include "quorvel/crypto/x25519.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/short_id.h"

#include <openssl/evp.h>

namespace quorvel::crypto {

base::Result<X25519SecretKey> X25519SecretKey::generate() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) {
    return openssl_error().context("generating an x25519 key");
  }
  return from_evp(std::move(key));
}

base::Result<X25519SecretKey> X25519SecretKey::from_bytes(base::ByteView secret) {
  if (secret.size() != X25519_SECRET_KEY_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "an x25519 secret key is {} bytes, not {}", X25519_SECRET_KEY_BYTES,
                                secret.size());
  }
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size()));
  if (!key) {
    return openssl_error().context("reading an x25519 secret key");
  }
  return from_evp(std::move(key));
}

base::Result<X25519SecretKey> X25519SecretKey::from_evp(EvpPkeyPtr key) {
  X25519PublicKey public_key{};
  // Goes in as the room available and comes back as the bytes written, so it is compared again
  // after the call.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return openssl_error().context("computing an x25519 public key");
  }
  return X25519SecretKey(std::move(key), public_key);
}

std::string X25519SecretKey::short_id() const {
  return short_id_of(public_key_);
}

base::Result<SecretBytes<X25519_SHARED_SECRET_BYTES>>
X25519SecretKey::derive(base::ByteView peer_public) const {
  if (peer_public.size() != X25519_PUBLIC_KEY_BYTES) {
    // The same error kind as a refused derivation below, unlike from_bytes, which reports a wrong
    // length as InvalidInput.
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "an x25519 public share is {} bytes, not {}",
                                X25519_PUBLIC_KEY_BYTES, peer_public.size());
  }
  EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(),
                                                 peer_public.size()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // Both allocations are checked here, before the calls that use them. The order matters, as a
  // null ctx or peer must stop the chain first.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    // The short id comes from the public key, so the message reveals nothing of the secret one.
    return openssl_error().context("deriving an x25519 secret with key {}", short_id());
  }
  SecretBytes<X25519_SHARED_SECRET_BYTES> secret;
  std::size_t length = secret.size();
  // OpenSSL fails the derivation itself when the result is all zeros; that is the one way a
  // well-formed call fails, so the failure is reported as bad peer data.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return openssl_error(base::ErrorKind::InvalidData)
        .context("deriving an x25519 secret with key {}", short_id());
  }
  // Checked again here so the refusal does not rest on one OpenSSL version's behaviour.
  std::uint8_t any_bit = 0;
  // Every byte is folded in rather than stopping at the first nonzero one, so the time taken does
  // not depend on the secret.
  for (std::uint8_t byte : secret.view()) {
    any_bit |= byte;
  }
  if (any_bit == 0) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "x25519 peer share of small order gives an all-zero secret");
  }
  return secret;
}

} // namespace quorvel::crypto

#pragma once
// X25519 key agreement over OpenSSL.
//
// A derived secret of all zeros is refused: it comes from a peer share of small order, which
// would let a peer force a known secret. Any 32 bytes are accepted as a peer share otherwise,
// as X25519 defines. The key type formats as a short public id: the first 16 hexadecimal
// digits of its public key.

#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::crypto {

inline constexpr std::size_t X25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t X25519_SECRET_KEY_BYTES = 32;
inline constexpr std::size_t X25519_SHARED_SECRET_BYTES = 32;

using X25519PublicKey = std::array<std::uint8_t, X25519_PUBLIC_KEY_BYTES>;

// Move-only, so the secret has one owner; OpenSSL zeroes its copy when the key is freed.
class X25519SecretKey {
public:
  // A new key from the system's random source. Fails (kind Other) only when OpenSSL does.
  static base::Result<X25519SecretKey> generate();
  // The key of 32 raw secret bytes (clamped by X25519 itself); `secret` is not kept. Fails
  // with kind InvalidInput on another length, kind Other when OpenSSL fails.
  static base::Result<X25519SecretKey> from_bytes(base::ByteView secret);

  const X25519PublicKey& public_key() const { return public_key_; }
  std::string short_id() const;

  // The shared secret with the peer's public share. Fails with kind InvalidData when the
  // share is not 32 bytes or the result would be all zeros.
  base::Result<SecretBytes<X25519_SHARED_SECRET_BYTES>> derive(base::ByteView peer_public) const;

  // OpenSSL's key, owned by this object.
  EVP_PKEY* native_handle() const { return key_.get(); }

private:
  X25519SecretKey(EvpPkeyPtr key, const X25519PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  static base::Result<X25519SecretKey> from_evp(EvpPkeyPtr key);

  EvpPkeyPtr key_;
  X25519PublicKey public_key_;
};

} // namespace quorvel::crypto

template <> struct fmt::formatter<quorvel::crypto::X25519SecretKey> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const quorvel::crypto::X25519SecretKey& key, Context& ctx) const {
    return fmt::formatter<std::string>::format(key.short_id(), ctx);
  }
};

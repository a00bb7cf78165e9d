#pragma once
// Ed25519 keys and signatures (the device identity), over OpenSSL with strict checks.
//
// Verification is strict where plain Ed25519 leaves room: a public key must be the canonical
// encoding of a curve point outside the small-order subgroup (OpenSSL accepts any 32 bytes as
// a key), and a signature's S must be below the group order. Without the small-order rule a
// key such as the neutral point verifies a signature of any message, and without the
// canonical rules one key or signature would have several encodings.
//
// Both key types format as a short public id: the first 16 hexadecimal digits of the public
// key. The secret never reaches a formatter.

#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::crypto {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SECRET_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>;

class Ed25519PublicKey {
public:
  // Reads a 32-byte compressed Edwards point. Fails with kind InvalidData on another length,
  // and when the bytes are not a canonical encoding, not on the curve, or a point of small
  // order.
  static base::Result<Ed25519PublicKey> from_bytes(base::ByteView bytes);

  const std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>& bytes() const { return bytes_; }
  // The first 16 hexadecimal digits of the key.
  std::string short_id() const;

  // Checks `signature` over `message`. Fails with kind InvalidData when the signature is not
  // 64 bytes, its S is not below the group order, or it does not verify; kind Other when
  // OpenSSL itself fails.
  base::Result<void> verify(base::ByteView message, base::ByteView signature) const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>& bytes)
      : bytes_(bytes) {}
  friend class Ed25519SecretKey;

  std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> bytes_;
};

// A secret key in its 32-byte seed form. Move-only, so the secret has one owner; OpenSSL
// zeroes its copy when the key is freed.
class Ed25519SecretKey {
public:
  // A new key from the system's random source. Fails (kind Other) only when OpenSSL does.
  static base::Result<Ed25519SecretKey> generate();
  // The key of a 32-byte seed; `secret` is not kept. Fails with kind InvalidInput on another
  // length, kind Other when OpenSSL fails.
  static base::Result<Ed25519SecretKey> from_bytes(base::ByteView secret);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  std::string short_id() const { return public_key_.short_id(); }

  // Signs `message` (pure Ed25519, no prehash). Fails (kind Other) only when OpenSSL does.
  base::Result<Ed25519Signature> sign(base::ByteView message) const;

  // OpenSSL's key, for certificates and TLS contexts; owned by this object.
  EVP_PKEY* native_handle() const { return key_.get(); }

private:
  Ed25519SecretKey(EvpPkeyPtr key, const Ed25519PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  static base::Result<Ed25519SecretKey> from_evp(EvpPkeyPtr key);

  EvpPkeyPtr key_;
  Ed25519PublicKey public_key_;
};

} // namespace quorvel::crypto

template <> struct fmt::formatter<quorvel::crypto::Ed25519PublicKey> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const quorvel::crypto::Ed25519PublicKey& key, Context& ctx) const {
    return fmt::formatter<std::string>::format(key.short_id(), ctx);
  }
};

template <> struct fmt::formatter<quorvel::crypto::Ed25519SecretKey> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const quorvel::crypto::Ed25519SecretKey& key, Context& ctx) const {
    return fmt::formatter<std::string>::format(key.short_id(), ctx);
  }
};

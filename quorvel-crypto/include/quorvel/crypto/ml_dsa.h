#pragma once
// ML-DSA-65 signatures (FIPS 204, the pure form with a context string).
//
// A device derives its post-quantum key pair from a 32-byte seed, so the same seed always
// gives the same keys. Signing is hedged: each signature mixes fresh random bytes with the
// secret key and the message, so a weak random source cannot leak the key, and two
// signatures of one message differ. The message actually signed is
//
//     0x00 || len(context) (one byte) || context || message
//
// so a signature made for one context never verifies under another.
//
// Sizes are fixed: public key 1952 bytes, secret key 4032 bytes, signature 3309 bytes.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/crypto/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quorvel::crypto {

inline constexpr std::size_t ML_DSA_65_PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t ML_DSA_65_SECRET_KEY_BYTES = 4032;
inline constexpr std::size_t ML_DSA_65_SIGNATURE_BYTES = 3309;
inline constexpr std::size_t ML_DSA_SEED_BYTES = 32;
// The longest context string a signature can carry (its length travels in one byte).
inline constexpr std::size_t ML_DSA_MAX_CONTEXT_BYTES = 255;

namespace detail {
struct MlDsa65SigningParts;
class MlDsa65LoadedKey;
} // namespace detail

// A secret key with the form signing works on: the public matrix expanded from it and its
// secret vectors transformed. Deriving them is a third of what a signature costs, so it is done
// on the key's first signature and kept for the others. Copies share one key and one form,
// zeroed when the last copy goes; it has no formatter, so it never reaches a log.
class MlDsa65SigningKey {
public:
  // Holds no key: signing with it fails.
  MlDsa65SigningKey() = default;

  // An encoded secret key, to sign with. Fails with kind InvalidInput when it is not 4032
  // bytes long.
  static base::Result<MlDsa65SigningKey> load(base::ByteView secret_key);

  // Only this library makes the key behind it (its type is its own).
  explicit MlDsa65SigningKey(std::shared_ptr<const detail::MlDsa65LoadedKey> key)
      : key_(std::move(key)) {}
  // The signing form, derived on the first call (once, whichever thread asks first); null for
  // an empty key.
  const detail::MlDsa65SigningParts* parts() const;

private:
  std::shared_ptr<const detail::MlDsa65LoadedKey> key_;
};

// `signing` is `secret_key` to sign with, made with the pair; the three belong together, so none
// of them is changed on its own.
struct MlDsa65KeyPair {
  std::array<std::uint8_t, ML_DSA_65_PUBLIC_KEY_BYTES> public_key{};
  SecretBytes<ML_DSA_65_SECRET_KEY_BYTES> secret_key;
  MlDsa65SigningKey signing;
};

// Derives the key pair that belongs to `seed`; the same seed always gives the same pair.
MlDsa65KeyPair ml_dsa_65_key_pair_from_seed(std::span<const std::uint8_t, ML_DSA_SEED_BYTES> seed);

// Signs `message` under `context` with 32 fresh random bytes from `random_bytes`.
// Fails with kind InvalidInput when the context is longer than 255 bytes, when the secret key
// is not 4032 bytes long, and when a malformed secret key yields no signature within the
// bounded number of signing attempts (a key from key generation never does, short of a
// 2^-256 chance). The arguments are only read during the call.
base::Result<std::array<std::uint8_t, ML_DSA_65_SIGNATURE_BYTES>>
ml_dsa_65_sign(base::ByteView secret_key, base::ByteView message, base::ByteView context);

// As above with a loaded key, which skips the key's expansion; the same key, message, context
// and random bytes give the same signature as the encoded key does. Fails with kind
// InvalidInput for an empty key and a context longer than 255 bytes.
base::Result<std::array<std::uint8_t, ML_DSA_65_SIGNATURE_BYTES>>
ml_dsa_65_sign(const MlDsa65SigningKey& key, base::ByteView message, base::ByteView context);

// As `ml_dsa_65_sign`, with 32 zero bytes in place of the random ones: the same key, message
// and context always give the same signature. For known-answer tests; real signatures use
// the hedged form.
base::Result<std::array<std::uint8_t, ML_DSA_65_SIGNATURE_BYTES>>
ml_dsa_65_sign_deterministic(base::ByteView secret_key, base::ByteView message,
                             base::ByteView context);
base::Result<std::array<std::uint8_t, ML_DSA_65_SIGNATURE_BYTES>>
ml_dsa_65_sign_deterministic(const MlDsa65SigningKey& key, base::ByteView message,
                             base::ByteView context);

// True only for a valid signature of `message` under `context` by the holder of
// `public_key`. False for anything else, including inputs of the wrong length, a context
// longer than 255 bytes, and signatures whose hint encoding is not the one canonical form.
bool ml_dsa_65_verify(base::ByteView public_key, base::ByteView message, base::ByteView context,
                      base::ByteView signature);

} // namespace quorvel::crypto

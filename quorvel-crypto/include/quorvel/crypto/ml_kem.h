#pragma once
// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203.
//
// One side makes a key pair and hands out the encapsulation key; the other encapsulates
// against it, which yields a ciphertext to send back and a 32-byte shared secret; the first
// side decapsulates the ciphertext with its decapsulation key and gets the same secret.
// Decapsulation of a ciphertext that was not made for the key does not fail: it yields a
// secret derived from the key's hidden seed and the ciphertext (implicit rejection), so an
// attacker learns nothing from the outcome.
//
// All work on secret data runs in time that does not depend on it, and intermediate
// secrets are zeroed before the functions return.

#include "quorvel/crypto/secret.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

inline constexpr std::size_t ML_KEM_768_ENCAPSULATION_KEY_BYTES = 1184;
inline constexpr std::size_t ML_KEM_768_DECAPSULATION_KEY_BYTES = 2400;
inline constexpr std::size_t ML_KEM_768_CIPHERTEXT_BYTES = 1088;
inline constexpr std::size_t ML_KEM_SHARED_SECRET_BYTES = 32;
inline constexpr std::size_t ML_KEM_SEED_BYTES = 32;

struct MlKem768KeyPair {
  std::array<std::uint8_t, ML_KEM_768_ENCAPSULATION_KEY_BYTES> encapsulation_key{};
  SecretBytes<ML_KEM_768_DECAPSULATION_KEY_BYTES> decapsulation_key;
};

// A key pair from fresh randomness (`random_bytes`).
MlKem768KeyPair ml_kem_768_generate_key_pair();

// The key pair that the seeds `d` and `z` determine (ML-KEM.KeyGen_internal). The same
// seeds always give the same pair; they are as secret as the decapsulation key.
MlKem768KeyPair ml_kem_768_key_pair_from_seed(std::span<const std::uint8_t, ML_KEM_SEED_BYTES> d,
                                              std::span<const std::uint8_t, ML_KEM_SEED_BYTES> z);

struct MlKem768Encapsulation {
  std::array<std::uint8_t, ML_KEM_768_CIPHERTEXT_BYTES> ciphertext{};
  SecretBytes<ML_KEM_SHARED_SECRET_BYTES> shared_secret;
};

// Encapsulates a fresh shared secret against `encapsulation_key`.
// Fails with kind InvalidData when the key is not 1184 bytes long or one of its encoded
// coefficients is not below the modulus q = 3329.
base::Result<MlKem768Encapsulation> ml_kem_768_encapsulate(base::ByteView encapsulation_key);

// The same with the 32-byte message `m` in place of fresh randomness (ML-KEM.Encaps_internal),
// for known-answer tests. Reusing `m` reuses the shared secret, so only tests call this.
base::Result<MlKem768Encapsulation>
ml_kem_768_encapsulate_with(base::ByteView encapsulation_key,
                            std::span<const std::uint8_t, ML_KEM_SEED_BYTES> m);

// The shared secret of `ciphertext`, or the implicit-rejection secret when the ciphertext
// was not made for this key.
// Fails with kind InvalidData when the decapsulation key is not 2400 bytes long, the
// ciphertext is not 1088 bytes long, or the hash of the encapsulation key stored inside the
// decapsulation key does not match that key.
base::Result<SecretBytes<ML_KEM_SHARED_SECRET_BYTES>>
ml_kem_768_decapsulate(base::ByteView decapsulation_key, base::ByteView ciphertext);

} // namespace quorvel::crypto

#include "quorvel/crypto/ml_kem.h"

#include "ml_kem_pke.h"
#include "ml_kem_poly.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/sha3.h"

#include <algorithm>

namespace quorvel::crypto {

namespace {

namespace kem = detail::ml_kem;
using base::ByteView;
using base::ErrorKind;

// dk = dk_pke || ek || H(ek) || z.
constexpr std::size_t DK_EK_OFFSET = kem::DECRYPTION_KEY_BYTES;
constexpr std::size_t DK_HASH_OFFSET = DK_EK_OFFSET + kem::ENCRYPTION_KEY_BYTES;
constexpr std::size_t DK_Z_OFFSET = DK_HASH_OFFSET + 32;
static_assert(kem::ENCRYPTION_KEY_BYTES == ML_KEM_768_ENCAPSULATION_KEY_BYTES);
static_assert(DK_Z_OFFSET + kem::SEED_BYTES == ML_KEM_768_DECAPSULATION_KEY_BYTES);
static_assert(kem::CIPHERTEXT_BYTES == ML_KEM_768_CIPHERTEXT_BYTES);

using EncapsulationKey = std::span<const std::uint8_t, ML_KEM_768_ENCAPSULATION_KEY_BYTES>;

// G: SHA3-512 of the two inputs one after the other.
void hash_g(ByteView first, ByteView second, std::span<std::uint8_t, 64> out) {
  detail::KeccakSponge sponge(72, 0x06);
  sponge.absorb(first);
  sponge.absorb(second);
  sponge.squeeze(out);
}

// Hides the value from the optimiser, so that the masking built from it stays branch-free.
std::uint8_t value_barrier(std::uint8_t value) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(value));
#endif
  return value;
}

// ML-KEM.Encaps_internal on a key that has passed the input checks.
MlKem768Encapsulation encapsulate(EncapsulationKey key, kem::Message m) {
  std::array<std::uint8_t, 64> shared_and_r{};
  kem::WipeOnExit wipe(shared_and_r);
  hash_g(m, sha3_256(key), shared_and_r);
  MlKem768Encapsulation out;
  kem::pke_encrypt(key, m, std::span(shared_and_r).last<32>(), out.ciphertext);
  out.shared_secret = SecretBytes<ML_KEM_SHARED_SECRET_BYTES>(std::span(shared_and_r).first<32>());
  return out;
}

} // namespace

MlKem768KeyPair ml_kem_768_key_pair_from_seed(std::span<const std::uint8_t, ML_KEM_SEED_BYTES> d,
                                              std::span<const std::uint8_t, ML_KEM_SEED_BYTES> z) {
  std::array<std::uint8_t, 64> rho_sigma{};
  kem::WipeOnExit wipe(rho_sigma);
  // The rank follows d into G, so that one seed gives unrelated keys for each parameter set.
  const std::uint8_t rank = kem::K;
  hash_g(d, std::span(&rank, 1), rho_sigma);

  MlKem768KeyPair pair;
  const std::span<std::uint8_t, ML_KEM_768_DECAPSULATION_KEY_BYTES> dk =
      pair.decapsulation_key.span();
  kem::pke_generate(std::span(rho_sigma).first<32>(), std::span(rho_sigma).last<32>(),
                    pair.encapsulation_key, dk.first<kem::DECRYPTION_KEY_BYTES>());
  std::copy(pair.encapsulation_key.begin(), pair.encapsulation_key.end(),
            dk.begin() + DK_EK_OFFSET);
  const std::array<std::uint8_t, 32> key_hash = sha3_256(pair.encapsulation_key);
  std::copy(key_hash.begin(), key_hash.end(), dk.begin() + DK_HASH_OFFSET);
  std::copy(z.begin(), z.end(), dk.begin() + DK_Z_OFFSET);
  return pair;
}

MlKem768KeyPair ml_kem_768_generate_key_pair() {
  std::array<std::uint8_t, 2 * ML_KEM_SEED_BYTES> seeds{};
  kem::WipeOnExit wipe(seeds);
  random_bytes(seeds);
  return ml_kem_768_key_pair_from_seed(std::span(seeds).first<ML_KEM_SEED_BYTES>(),
                                       std::span(seeds).last<ML_KEM_SEED_BYTES>());
}

base::Result<MlKem768Encapsulation>
ml_kem_768_encapsulate_with(ByteView encapsulation_key,
                            std::span<const std::uint8_t, ML_KEM_SEED_BYTES> m) {
  if (encapsulation_key.size() != ML_KEM_768_ENCAPSULATION_KEY_BYTES) {
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "the ML-KEM-768 encapsulation key is {} bytes long, not {}",
                                encapsulation_key.size(), ML_KEM_768_ENCAPSULATION_KEY_BYTES);
  }
  const EncapsulationKey key = encapsulation_key.first<ML_KEM_768_ENCAPSULATION_KEY_BYTES>();
  // The modulus check: a coefficient of t_hat at q or above would be silently reduced, and
  // two encodings of one key must not both be accepted.
  for (std::size_t i = 0; i < kem::K; ++i) {
    if (!kem::is_canonical12(key.subspan(i * kem::POLY_BYTES).first<kem::POLY_BYTES>())) {
      return base::Error::of_kind(ErrorKind::InvalidData,
                                  "the ML-KEM-768 encapsulation key has a coefficient that is "
                                  "not below the modulus");
    }
  }
  return encapsulate(key, m);
}

base::Result<MlKem768Encapsulation> ml_kem_768_encapsulate(ByteView encapsulation_key) {
  std::array<std::uint8_t, ML_KEM_SEED_BYTES> m{};
  kem::WipeOnExit wipe(m);
  random_bytes(m);
  return ml_kem_768_encapsulate_with(encapsulation_key, m);
}

base::Result<SecretBytes<ML_KEM_SHARED_SECRET_BYTES>>
ml_kem_768_decapsulate(ByteView decapsulation_key, ByteView ciphertext) {
  if (decapsulation_key.size() != ML_KEM_768_DECAPSULATION_KEY_BYTES) {
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "the ML-KEM-768 decapsulation key is {} bytes long, not {}",
                                decapsulation_key.size(), ML_KEM_768_DECAPSULATION_KEY_BYTES);
  }
  if (ciphertext.size() != ML_KEM_768_CIPHERTEXT_BYTES) {
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "the ML-KEM-768 ciphertext is {} bytes long, not {}",
                                ciphertext.size(), ML_KEM_768_CIPHERTEXT_BYTES);
  }
  const auto dk = decapsulation_key.first<ML_KEM_768_DECAPSULATION_KEY_BYTES>();
  const auto c = ciphertext.first<ML_KEM_768_CIPHERTEXT_BYTES>();
  const EncapsulationKey ek = dk.subspan<DK_EK_OFFSET, kem::ENCRYPTION_KEY_BYTES>();
  const auto stored_hash = dk.subspan<DK_HASH_OFFSET, 32>();
  const kem::Seed z = dk.subspan<DK_Z_OFFSET, kem::SEED_BYTES>();
  if (!constant_time_equal(sha3_256(ek), stored_hash)) {
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "the ML-KEM-768 decapsulation key does not hold the hash of its "
                                "encapsulation key");
  }

  std::array<std::uint8_t, kem::MESSAGE_BYTES> m{};
  std::array<std::uint8_t, 64> shared_and_r{};
  std::array<std::uint8_t, ML_KEM_SHARED_SECRET_BYTES> rejection{};
  std::array<std::uint8_t, kem::CIPHERTEXT_BYTES> reencrypted{};
  kem::WipeOnExit wipe(m, shared_and_r, rejection, reencrypted);
  kem::pke_decrypt(dk.first<kem::DECRYPTION_KEY_BYTES>(), c, m);
  hash_g(m, stored_hash, shared_and_r);
  // J(z || c): the secret for a ciphertext that was not made for this key.
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(rejection);
  kem::pke_encrypt(ek, m, std::span(shared_and_r).last<32>(), reencrypted);

  // Compare the whole ciphertext and pick one of the two secrets without a branch, so that
  // neither the place of a difference nor the outcome shows in the timing.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (c[i] ^ reencrypted[i]));
  }
  // 0xff when the ciphertexts differ, 0 when they are equal.
  const auto reject_mask =
      static_cast<std::uint8_t>(-((std::uint32_t{value_barrier(difference)} + 0xff) >> 8));
  SecretBytes<ML_KEM_SHARED_SECRET_BYTES> shared;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    shared.data()[i] =
        static_cast<std::uint8_t>((shared_and_r[i] & ~reject_mask) | (rejection[i] & reject_mask));
  }
  return shared;
}

} // namespace quorvel::crypto

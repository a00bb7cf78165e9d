#pragma once
// K-PKE, the public-key encryption scheme inside ML-KEM-768: it encrypts a 32-byte message
// under an encryption key with caller-given randomness. It is only CPA-secure; the KEM
// around it adds the re-encryption check that makes it safe against chosen ciphertexts.

#include "ml_kem_poly.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto::detail::ml_kem {

// Encryption key: ByteEncode12(t_hat) || rho. Decryption key: ByteEncode12(s_hat).
// Ciphertext: the compressed u (K * 320 bytes) || the compressed v (128 bytes).
inline constexpr std::size_t ENCRYPTION_KEY_BYTES = VECTOR_BYTES + SEED_BYTES;
inline constexpr std::size_t DECRYPTION_KEY_BYTES = VECTOR_BYTES;
inline constexpr std::size_t CIPHERTEXT_U_BYTES = K * POLY_DU_BYTES;
inline constexpr std::size_t CIPHERTEXT_BYTES = CIPHERTEXT_U_BYTES + POLY_DV_BYTES;

using Message = std::span<const std::uint8_t, MESSAGE_BYTES>;

// K-PKE.KeyGen after the seed expansion: rho seeds the public matrix, sigma the secret and
// error vectors.
void pke_generate(Seed rho, Seed sigma,
                  std::span<std::uint8_t, ENCRYPTION_KEY_BYTES> encryption_key,
                  std::span<std::uint8_t, DECRYPTION_KEY_BYTES> decryption_key);

// K-PKE.Encrypt of `m` with randomness `r`. The key's coefficients are taken mod q; callers
// that need the modulus check make it first.
void pke_encrypt(std::span<const std::uint8_t, ENCRYPTION_KEY_BYTES> key, Message m, Seed r,
                 std::span<std::uint8_t, CIPHERTEXT_BYTES> c);

// K-PKE.Decrypt: m = Compress_1(v - NTT^-1(s_hat . NTT(u))).
void pke_decrypt(std::span<const std::uint8_t, DECRYPTION_KEY_BYTES> key,
                 std::span<const std::uint8_t, CIPHERTEXT_BYTES> c,
                 std::span<std::uint8_t, MESSAGE_BYTES> m);

} // namespace quorvel::crypto::detail::ml_kem

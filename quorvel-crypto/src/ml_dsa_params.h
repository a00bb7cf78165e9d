#pragma once
// The ML-DSA-65 parameter set and the encoded sizes that follow from it.

#include "ml_dsa_field.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail::ml_dsa {

// Matrix A is K x L.
inline constexpr std::size_t K = 6;
inline constexpr std::size_t L = 5;
// Secret coefficients lie in [-ETA, ETA].
inline constexpr std::int32_t ETA = 4;
// Non-zero coefficients (each +-1) of the challenge polynomial.
inline constexpr int TAU = 49;
// Largest coefficient of c * s1 or c * s2: TAU * ETA.
inline constexpr std::int32_t BETA = TAU * ETA;
// Mask coefficients lie in (-GAMMA1, GAMMA1].
inline constexpr std::int32_t GAMMA1 = 1 << 19;
inline constexpr std::int32_t GAMMA2 = GAMMA2_32;
// Most hint bits a signature may carry.
inline constexpr std::size_t OMEGA = 55;
// Collision strength in bits; the challenge seed c~ is LAMBDA / 4 bytes.
inline constexpr std::size_t LAMBDA = 192;

inline constexpr std::size_t SEED_BYTES = 32; // xi, rho, K
inline constexpr std::size_t CRH_BYTES = 64;  // tr, mu, rho', rho''
inline constexpr std::size_t C_TILDE_BYTES = LAMBDA / 4;

// Bits per packed coefficient.
inline constexpr int T1_BITS = 23 - D; // bitlen(q - 1) - d
inline constexpr int T0_BITS = D;
inline constexpr int ETA_BITS = 4; // bitlen(2 * ETA)
inline constexpr int Z_BITS = 20;  // 1 + bitlen(GAMMA1 - 1)
inline constexpr int W1_BITS = 4;  // bitlen((q - 1) / (2 * GAMMA2) - 1)

constexpr std::size_t packed_poly_bytes(int bits) {
  return static_cast<std::size_t>(N) * static_cast<std::size_t>(bits) / 8;
}

inline constexpr std::size_t PUBLIC_KEY_BYTES = SEED_BYTES + K * packed_poly_bytes(T1_BITS);
inline constexpr std::size_t SECRET_KEY_BYTES = 2 * SEED_BYTES + CRH_BYTES +
                                                (K + L) * packed_poly_bytes(ETA_BITS) +
                                                K * packed_poly_bytes(T0_BITS);
inline constexpr std::size_t SIGNATURE_BYTES =
    C_TILDE_BYTES + L * packed_poly_bytes(Z_BITS) + OMEGA + K;
inline constexpr std::size_t W1_BYTES = K * packed_poly_bytes(W1_BITS);

} // namespace quorvel::crypto::detail::ml_dsa

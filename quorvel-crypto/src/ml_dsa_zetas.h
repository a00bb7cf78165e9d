#pragma once
// The twiddle factors of the ML-DSA number-theoretic transform, computed at compile time.

#include "ml_dsa_field.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto::detail::ml_dsa {

// A primitive 512th root of unity modulo q.
inline constexpr std::int32_t ROOT_OF_UNITY = 1753;

constexpr std::int64_t power_mod_q(std::int64_t base, unsigned exponent) {
  std::int64_t result = 1;
  base %= Q;
  while (exponent != 0) {
    if ((exponent & 1) != 0) {
      result = result * base % Q;
    }
    base = base * base % Q;
    exponent >>= 1;
  }
  return result;
}

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    r = (r << 1) | ((k >> i) & 1);
  }
  return r;
}

// ROOT_OF_UNITY^bitrev(k) * 2^32 mod± q: the twiddle factor of butterfly group k (groups
// numbered 1, 2, 3, ... from the first layer on), already in Montgomery form.
constexpr std::array<std::int32_t, N> make_zetas() {
  std::array<std::int32_t, N> zetas{};
  const std::int64_t montgomery = (std::int64_t{1} << 32) % Q;
  for (unsigned k = 0; k < N; ++k) {
    std::int64_t z = power_mod_q(ROOT_OF_UNITY, bit_reverse8(k)) * montgomery % Q;
    if (z > Q / 2) {
      z -= Q;
    }
    zetas[k] = static_cast<std::int32_t>(z);
  }
  return zetas;
}

inline constexpr std::array<std::int32_t, N> ZETAS = make_zetas();
static_assert(power_mod_q(ROOT_OF_UNITY, 256) == Q - 1, "1753 must be a 512th root of unity");

// 2^64 / 256 mod q: undoes the factor 256 of the inverse butterflies, and after one
// Montgomery reduction leaves the factor 2^32.
inline constexpr std::int32_t INVERSE_SCALE = static_cast<std::int32_t>(power_mod_q(2, 56));

} // namespace quorvel::crypto::detail::ml_dsa

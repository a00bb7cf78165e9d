#pragma once
// The constants of the ML-KEM transform, shared by its portable and AVX2 forms.

#include "ml_kem_poly.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail::ml_kem {

// q^-1 mod 2^16, as a signed value.
inline constexpr std::int32_t Q_INVERSE = -3327;
// 2^16 mod q.
inline constexpr std::int32_t MONTGOMERY = 2285;
// 2^32 / 128 mod q: the inverse transform's final scaling by 1/128, leaving a factor 2^16
// after one Montgomery reduction.
inline constexpr std::int16_t INVERSE_SCALE = 1441;
// round(2^26 / q), the Barrett multiplier.
inline constexpr std::int32_t BARRETT_MULTIPLIER = ((1 << 26) + Q / 2) / Q;

constexpr std::uint8_t bit_reverse7(std::uint8_t i) {
  std::uint8_t out = 0;
  for (int bit = 0; bit < 7; ++bit) {
    out = static_cast<std::uint8_t>(out | (((i >> bit) & 1) << (6 - bit)));
  }
  return out;
}

// zeta^bitrev7(k) * 2^16 mod q for zeta = 17, the 256th root of unity, centred around zero:
// the twiddle factors of the transform in the order its butterflies consume them.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> zetas{};
  for (std::size_t k = 0; k < zetas.size(); ++k) {
    std::int32_t power = MONTGOMERY;
    for (int e = 0; e < bit_reverse7(static_cast<std::uint8_t>(k)); ++e) {
      power = power * 17 % Q;
    }
    zetas[k] = static_cast<std::int16_t>(power > Q / 2 ? power - Q : power);
  }
  return zetas;
}
inline constexpr std::array<std::int16_t, 128> ZETAS = make_zetas();
static_assert(ZETAS[0] == -1044 && ZETAS[1] == -758 && ZETAS[127] == 1628);

} // namespace quorvel::crypto::detail::ml_kem

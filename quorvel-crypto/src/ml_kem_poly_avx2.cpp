// The ML-KEM transforms with AVX2, sixteen coefficients per register.
//
// Each step is the portable code's step on sixteen lanes with the same Montgomery and
// Barrett reductions (the high and low halves of 16-bit products give exactly the portable
// 32-bit results), so the outputs agree bit for bit. The four outer layers of a transform
// pair whole registers. The three inner layers pair coefficients 8, 4 and 2 apart within a
// register, so two neighbouring registers are first regrouped (by halves, by quarters, by
// pairs of coefficients) into one register of lower and one of upper partners; one twiddle
// factor per lane then serves every butterfly, and the same regrouping puts them back.
//
// Only this file is compiled for AVX2 (per function); callers check `is_available` first.

#include "cpu_features.h"
#include "ml_kem_poly.h"

#include "ml_kem_zetas.h"
#include "quorvel/crypto/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__x86_64__)

#include <immintrin.h>

namespace quorvel::crypto::detail::ml_kem::avx2 {
namespace {

constexpr std::size_t LANES = 16;
constexpr std::size_t REGISTERS = N / LANES;

constexpr std::int16_t times_q_inv(std::int16_t z) {
  return static_cast<std::int16_t>(std::int32_t{z} * Q_INVERSE);
}

// One twiddle factor per lane, with its product by q^-1 mod 2^16.
struct Twiddles {
  std::array<std::int16_t, LANES> zeta;
  std::array<std::int16_t, LANES> zeta_q_inv;
};

// Which coefficient, counted from the first of the register pair, lane l of the register of
// lower partners holds at the inner layer whose partners are `len` apart.
constexpr std::size_t lower_coefficient(std::size_t len, std::size_t l) {
  const std::size_t half = l / 8;
  const std::size_t w = l % 8;
  switch (len) {
  case 8:
    return l < 8 ? l : l + 8;
  case 4:
    return 8 * half + (w < 4 ? w : 16 + w - 4);
  default: { // 2
    const std::size_t dword = w / 2;
    return 8 * half + (dword % 2 == 1 ? 16 : 0) + 4 * (dword / 2) + w % 2;
  }
  }
}

// The factor of the butterfly whose lower partner is coefficient j, as the portable
// transforms take them: counting up from 1 forwards, down from 127 for the inverse.
constexpr std::int16_t zeta_of(std::size_t len, std::size_t j, bool inverse) {
  const std::size_t block = j / (2 * len);
  return ZETAS[inverse ? N / len - 1 - block : N / (2 * len) + block];
}

// [layer][register pair]: layers 8, 4 and 2 apart.
using InnerTable = std::array<std::array<Twiddles, REGISTERS / 2>, 3>;

constexpr InnerTable make_inner_twiddles(bool inverse) {
  InnerTable table{};
  for (std::size_t layer = 0; layer < 3; ++layer) {
    const std::size_t len = std::size_t{8} >> layer;
    for (std::size_t pair = 0; pair < REGISTERS / 2; ++pair) {
      for (std::size_t l = 0; l < LANES; ++l) {
        const std::int16_t z = zeta_of(len, 2 * LANES * pair + lower_coefficient(len, l), inverse);
        table[layer][pair].zeta[l] = z;
        table[layer][pair].zeta_q_inv[l] = times_q_inv(z);
      }
    }
  }
  return table;
}

constexpr InnerTable FORWARD_INNER = make_inner_twiddles(false);
constexpr InnerTable INVERSE_INNER = make_inner_twiddles(true);

// The factor gamma of each coefficient's pair in the transform-domain product: +zeta for the
// first pair of a group of four, -zeta for the second.
constexpr std::array<Twiddles, REGISTERS> make_gammas() {
  std::array<Twiddles, REGISTERS> table{};
  for (std::size_t r = 0; r < REGISTERS; ++r) {
    for (std::size_t l = 0; l < LANES; ++l) {
      const std::size_t coefficient = LANES * r + l;
      const std::int16_t zeta = ZETAS[64 + coefficient / 4];
      const auto gamma = static_cast<std::int16_t>(coefficient % 4 < 2 ? zeta : -zeta);
      table[r].zeta[l] = gamma;
      table[r].zeta_q_inv[l] = times_q_inv(gamma);
    }
  }
  return table;
}

constexpr std::array<Twiddles, REGISTERS> GAMMAS = make_gammas();

// The transforms work on a copy in registers and on the stack; it may hold secret
// coefficients, so it is cleared before the stack frame is given up.
void wipe(__m256i (&registers)[REGISTERS]) {
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(registers), sizeof registers));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store(std::int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// montgomery_reduce(a * b) per lane, given b_q_inv = b * q^-1 mod 2^16: the low halves of
// a * b and of t * q are equal, so the high halves' difference is the reduced value.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i
multiply_by_constant(__m256i a, __m256i b, __m256i b_q_inv) {
  const __m256i t = _mm256_mullo_epi16(a, b_q_inv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(Q)));
}

// montgomery_reduce(a * b) per lane for two variable operands.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i multiply(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b),
                                       _mm256_set1_epi16(static_cast<short>(Q_INVERSE)));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(Q)));
}

// barrett_reduce per lane: (BARRETT_MULTIPLIER * a + 2^25) >> 26 is ((its high half) + 2^9) >> 10.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i barrett(__m256i a) {
  const __m256i high = _mm256_mulhi_epi16(a, _mm256_set1_epi16(BARRETT_MULTIPLIER));
  const __m256i quotient = _mm256_srai_epi16(_mm256_add_epi16(high, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(quotient, _mm256_set1_epi16(Q)));
}

// a' = a + zeta * b, b' = a - zeta * b.
[[gnu::target("avx2"), gnu::always_inline]] inline void
forward_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_q_inv) {
  const __m256i t = multiply_by_constant(b, zeta, zeta_q_inv);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// a' = barrett(a + b), b' = zeta * (b - a).
[[gnu::target("avx2"), gnu::always_inline]] inline void
inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_q_inv) {
  const __m256i t = a;
  a = barrett(_mm256_add_epi16(t, b));
  b = multiply_by_constant(_mm256_sub_epi16(b, t), zeta, zeta_q_inv);
}

// Regroups two neighbouring registers into lower partners (x) and upper partners (y) for the
// inner layer `layer` (0, 1, 2: partners 8, 4, 2 apart); `ungroup` is its inverse.
[[gnu::target("avx2"), gnu::always_inline]] inline void group(std::size_t layer, __m256i a,
                                                              __m256i b, __m256i& x, __m256i& y) {
  switch (layer) {
  case 0:
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
    break;
  case 1:
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
    break;
  default:
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    break;
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline void ungroup(std::size_t layer, __m256i x,
                                                                __m256i y, __m256i& a, __m256i& b) {
  // Each regrouping is its own inverse.
  group(layer, x, y, a, b);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void
inner_layer(bool inverse, std::size_t layer, const Twiddles& tw, __m256i& a, __m256i& b) {
  __m256i x;
  __m256i y;
  group(layer, a, b, x, y);
  const __m256i z = load(tw.zeta.data());
  const __m256i zq = load(tw.zeta_q_inv.data());
  if (inverse) {
    inverse_butterfly(x, y, z, zq);
  } else {
    forward_butterfly(x, y, z, zq);
  }
  ungroup(layer, x, y, a, b);
}

} // namespace

bool is_available() {
  return cpu_has_avx2();
}

[[gnu::target("avx2")]] void ntt(Poly& p) {
  __m256i r[REGISTERS];
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    r[i] = load(&p.coeffs[LANES * i]);
  }
  // Layers 128 to 16 apart: the pairs are whole registers, one twiddle factor per block.
  std::size_t k = 1;
  for (std::size_t len = REGISTERS / 2; len > 0; len >>= 1) {
    for (std::size_t start = 0; start < REGISTERS; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(ZETAS[k]);
      const __m256i zeta_q_inv = _mm256_set1_epi16(times_q_inv(ZETAS[k]));
      ++k;
      for (std::size_t j = start; j < start + len; ++j) {
        forward_butterfly(r[j], r[j + len], zeta, zeta_q_inv);
      }
    }
  }
  for (std::size_t pair = 0; pair < REGISTERS / 2; ++pair) {
    for (std::size_t layer = 0; layer < 3; ++layer) {
      inner_layer(false, layer, FORWARD_INNER[layer][pair], r[2 * pair], r[2 * pair + 1]);
    }
  }
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    store(&p.coeffs[LANES * i], barrett(r[i]));
  }
  wipe(r);
}

[[gnu::target("avx2")]] void inverse_ntt(Poly& p) {
  __m256i r[REGISTERS];
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    r[i] = load(&p.coeffs[LANES * i]);
  }
  for (std::size_t pair = 0; pair < REGISTERS / 2; ++pair) {
    for (std::size_t layer = 3; layer > 0; --layer) {
      inner_layer(true, layer - 1, INVERSE_INNER[layer - 1][pair], r[2 * pair], r[2 * pair + 1]);
    }
  }
  // Layers 16 to 128 apart; the factors from 127 down to 16 went to the inner layers.
  std::size_t k = 15;
  for (std::size_t len = 1; len < REGISTERS; len <<= 1) {
    for (std::size_t start = 0; start < REGISTERS; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(ZETAS[k]);
      const __m256i zeta_q_inv = _mm256_set1_epi16(times_q_inv(ZETAS[k]));
      --k;
      for (std::size_t j = start; j < start + len; ++j) {
        inverse_butterfly(r[j], r[j + len], zeta, zeta_q_inv);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi16(INVERSE_SCALE);
  const __m256i scale_q_inv = _mm256_set1_epi16(times_q_inv(INVERSE_SCALE));
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    store(&p.coeffs[LANES * i], multiply_by_constant(r[i], scale, scale_q_inv));
  }
  wipe(r);
}

[[gnu::target("avx2")]] void multiply_ntts(Poly& r, const Poly& a, const Poly& b) {
  // Lanes come in pairs (a0, a1): the even lane gets a0 b0 + a1 b1 gamma, the odd one
  // a0 b1 + a1 b0, each product reduced as the portable code reduces it.
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    const __m256i x = load(&a.coeffs[LANES * i]);
    const __m256i y = load(&b.coeffs[LANES * i]);
    const __m256i products = multiply(x, y);
    const __m256i twisted = multiply_by_constant(products, load(GAMMAS[i].zeta.data()),
                                                 load(GAMMAS[i].zeta_q_inv.data()));
    const __m256i even = _mm256_add_epi16(products, _mm256_srli_epi32(twisted, 16));
    const __m256i y_swapped = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_srli_epi32(y, 16));
    const __m256i cross = multiply(x, y_swapped);
    const __m256i odd = _mm256_add_epi16(cross, _mm256_slli_epi32(cross, 16));
    store(&r.coeffs[LANES * i], _mm256_blend_epi16(even, odd, 0xAA));
  }
}

} // namespace quorvel::crypto::detail::ml_kem::avx2

#else

namespace quorvel::crypto::detail::ml_kem::avx2 {

bool is_available() {
  return false;
}
void ntt(Poly& p) {
  portable::ntt(p);
}
void inverse_ntt(Poly& p) {
  portable::inverse_ntt(p);
}
void multiply_ntts(Poly& r, const Poly& a, const Poly& b) {
  portable::multiply_ntts(r, a, b);
}

} // namespace quorvel::crypto::detail::ml_kem::avx2

#endif

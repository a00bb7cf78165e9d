// The ML-DSA transforms with AVX2, eight coefficients per register.
//
// Each step is the portable code's step on eight lanes, with the same Montgomery reduction,
// so the results agree bit for bit. The five outer layers of a transform pair coefficients
// that sit in different registers. The three inner layers pair coefficients within one
// block of eight, so the blocks are taken eight at a time and transposed: afterwards
// register i holds coefficient i of each of the eight blocks, and the inner layers again
// pair whole registers, with one twiddle factor per lane.
//
// Only this file is compiled for AVX2 (per function); callers check `is_available` first.

#include "avx2_transpose.h"
#include "cpu_features.h"
#include "ml_dsa_poly.h"

#include "ml_dsa_zetas.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)

#include <immintrin.h>

namespace quorvel::crypto::detail::ml_dsa::avx2 {
namespace {

// Coefficients per register, registers per polynomial.
constexpr std::size_t LANES = 8;
constexpr std::size_t REGISTERS = N / LANES;

// z * q^-1 mod 2^32, which lets the Montgomery step skip one multiplication.
constexpr std::int32_t times_q_inv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) *
                                   static_cast<std::uint32_t>(Q_INV));
}

// The per-lane twiddle factors of the three inner layers for one transposed group of eight
// blocks: for lane l (block b = 8 * group + l), row 0 is the factor of the 4-apart layer,
// rows 1 and 2 those of the 2-apart layer (first and second half of the block), rows 3 to 6
// those of the 1-apart layer (pairs 0 to 3 of the block). The inverse transform uses the
// negated factors of the matching groups, counted from the top.
struct InnerTwiddles {
  std::array<std::array<std::int32_t, LANES>, 7> zeta;
  std::array<std::array<std::int32_t, LANES>, 7> zeta_q_inv;
};

constexpr std::array<InnerTwiddles, REGISTERS / LANES> make_inner_twiddles(bool inverse) {
  std::array<InnerTwiddles, REGISTERS / LANES> out{};
  for (std::size_t group = 0; group < REGISTERS / LANES; ++group) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      const std::size_t block = LANES * group + lane;
      std::array<std::int32_t, 7> z{};
      if (!inverse) {
        z[0] = ZETAS[32 + block];
        z[1] = ZETAS[64 + 2 * block];
        z[2] = ZETAS[64 + 2 * block + 1];
        for (std::size_t pair = 0; pair < 4; ++pair) {
          z[3 + pair] = ZETAS[128 + 4 * block + pair];
        }
      } else {
        z[0] = -ZETAS[63 - block];
        z[1] = -ZETAS[127 - 2 * block];
        z[2] = -ZETAS[127 - 2 * block - 1];
        for (std::size_t pair = 0; pair < 4; ++pair) {
          z[3 + pair] = -ZETAS[255 - 4 * block - pair];
        }
      }
      for (std::size_t row = 0; row < 7; ++row) {
        out[group].zeta[row][lane] = z[row];
        out[group].zeta_q_inv[row][lane] = times_q_inv(z[row]);
      }
    }
  }
  return out;
}

// Each factor of ZETAS beside its product with q^-1, and the same for the negated factors
// of the inverse transform, so that the passes, which run as loops, only load them.
struct Twiddle {
  std::int32_t zeta;
  std::int32_t zeta_q_inv;
};

constexpr std::array<Twiddle, N> make_twiddles(bool negated) {
  std::array<Twiddle, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    const std::int32_t zeta = negated ? -ZETAS[k] : ZETAS[k];
    out[k] = {zeta, times_q_inv(zeta)};
  }
  return out;
}

constexpr auto FORWARD_TWIDDLES = make_twiddles(false);
constexpr auto INVERSE_TWIDDLES = make_twiddles(true);

constexpr auto FORWARD_INNER = make_inner_twiddles(false);
constexpr auto INVERSE_INNER = make_inner_twiddles(true);

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store(std::int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Joins the high halves of the 64-bit lanes of even (for lanes 0, 2, ...) and odd.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i high_halves(__m256i even, __m256i odd) {
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// montgomery_reduce(a * b) per lane, given b_q_inv = b * q^-1 mod 2^32.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i
multiply_by_constant(__m256i a, __m256i b, __m256i b_q_inv) {
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i b_odd = _mm256_srli_epi64(b, 32);
  const __m256i b_q_inv_odd = _mm256_srli_epi64(b_q_inv, 32);
  // The low 32 bits of t are (a * b mod 2^32) * q^-1: the multiple of q that clears them.
  const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epi32(a, b_q_inv), q);
  const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epi32(a_odd, b_q_inv_odd), q);
  const __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(a, b), t_even);
  const __m256i odd = _mm256_sub_epi64(_mm256_mul_epi32(a_odd, b_odd), t_odd);
  return high_halves(even, odd);
}

// montgomery_reduce(a * b) per lane for two variable operands.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i multiply(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i q_inv = _mm256_set1_epi32(Q_INV);
  const __m256i product_even = _mm256_mul_epi32(a, b);
  const __m256i product_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i t_even = _mm256_mul_epi32(_mm256_mul_epi32(product_even, q_inv), q);
  const __m256i t_odd = _mm256_mul_epi32(_mm256_mul_epi32(product_odd, q_inv), q);
  return high_halves(_mm256_sub_epi64(product_even, t_even), _mm256_sub_epi64(product_odd, t_odd));
}

// a' = a + zeta * b, b' = a - zeta * b.
[[gnu::target("avx2"), gnu::always_inline]] inline void
forward_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_q_inv) {
  const __m256i t = multiply_by_constant(b, zeta, zeta_q_inv);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// a' = a + b, b' = zeta * (a - b).
[[gnu::target("avx2"), gnu::always_inline]] inline void
inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_q_inv) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = multiply_by_constant(_mm256_sub_epi32(t, b), zeta, zeta_q_inv);
}

} // namespace

bool is_available() {
  return cpu_has_avx2();
}

namespace {

// reduce32 per lane: a - round(a / 2^23) * q.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i reduce_lanes(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(Q)));
}

// q added to the negative lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i add_q_if_negative_lanes(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(Q)));
}

// The transforms run in two passes over the polynomial's own memory, each on eight registers
// that stay in registers through three to five layers: the loops inside a pass are unrolled
// whole, so that nothing is spilled, while the four runs of each pass stay a loop over twiddle
// tables, which keeps both transforms small beside the rest of signing in the instruction
// cache. Forward: the layers 128, 64 and 32 apart on every fourth register, then the layers 16
// and 8 apart and the three inner ones on eight neighbouring registers. The inverse runs the
// same passes backwards. Each butterfly is the portable one, and the layers keep their order,
// so the results are the same.

// The forward layers 128, 64 and 32 apart on registers j, j + 4, ..., j + 28.
[[gnu::target("avx2"), gnu::always_inline]] inline void forward_outer(std::int32_t* c,
                                                                      std::size_t j) {
  __m256i x[8];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    x[m] = load(c + LANES * (j + 4 * m));
  }
  {
    const __m256i z = _mm256_set1_epi32(ZETAS[1]);
    const __m256i zq = _mm256_set1_epi32(times_q_inv(ZETAS[1]));
#pragma GCC unroll 8
    for (std::size_t m = 0; m < 4; ++m) {
      forward_butterfly(x[m], x[m + 4], z, zq);
    }
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i z = _mm256_set1_epi32(ZETAS[2 + half]);
    const __m256i zq = _mm256_set1_epi32(times_q_inv(ZETAS[2 + half]));
    forward_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    forward_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    forward_butterfly(x[2 * pair], x[2 * pair + 1], _mm256_set1_epi32(ZETAS[4 + pair]),
                      _mm256_set1_epi32(times_q_inv(ZETAS[4 + pair])));
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    store(c + LANES * (j + 4 * m), x[m]);
  }
}

// The forward layers 16 and 8 apart and the inner ones on registers 8g to 8g + 7.
[[gnu::target("avx2"), gnu::always_inline]] inline void forward_inner(std::int32_t* c,
                                                                      std::size_t g) {
  __m256i x[8];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    x[m] = load(c + LANES * (8 * g + m));
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const Twiddle& t = FORWARD_TWIDDLES[8 + 2 * g + half];
    const __m256i z = _mm256_set1_epi32(t.zeta);
    const __m256i zq = _mm256_set1_epi32(t.zeta_q_inv);
    forward_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    forward_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    const Twiddle& t = FORWARD_TWIDDLES[16 + 4 * g + pair];
    forward_butterfly(x[2 * pair], x[2 * pair + 1], _mm256_set1_epi32(t.zeta),
                      _mm256_set1_epi32(t.zeta_q_inv));
  }
  const InnerTwiddles& tw = FORWARD_INNER[g];
  transpose_8x8_words(x);
  {
    const __m256i z = load(tw.zeta[0].data());
    const __m256i zq = load(tw.zeta_q_inv[0].data());
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 4; ++i) {
      forward_butterfly(x[i], x[i + 4], z, zq);
    }
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i z = load(tw.zeta[1 + half].data());
    const __m256i zq = load(tw.zeta_q_inv[1 + half].data());
    forward_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    forward_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    forward_butterfly(x[2 * pair], x[2 * pair + 1], load(tw.zeta[3 + pair].data()),
                      load(tw.zeta_q_inv[3 + pair].data()));
  }
  transpose_8x8_words(x);
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    store(c + LANES * (8 * g + m), x[m]);
  }
}

// The inverse inner layers and the layers 8 and 16 apart on registers 8g to 8g + 7.
[[gnu::target("avx2"), gnu::always_inline]] inline void inverse_inner(std::int32_t* c,
                                                                      std::size_t g) {
  __m256i x[8];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    x[m] = load(c + LANES * (8 * g + m));
  }
  const InnerTwiddles& tw = INVERSE_INNER[g];
  transpose_8x8_words(x);
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    inverse_butterfly(x[2 * pair], x[2 * pair + 1], load(tw.zeta[3 + pair].data()),
                      load(tw.zeta_q_inv[3 + pair].data()));
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const __m256i z = load(tw.zeta[1 + half].data());
    const __m256i zq = load(tw.zeta_q_inv[1 + half].data());
    inverse_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    inverse_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
  {
    const __m256i z = load(tw.zeta[0].data());
    const __m256i zq = load(tw.zeta_q_inv[0].data());
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 4; ++i) {
      inverse_butterfly(x[i], x[i + 4], z, zq);
    }
  }
  transpose_8x8_words(x);
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    const Twiddle& t = INVERSE_TWIDDLES[31 - 4 * g - pair];
    inverse_butterfly(x[2 * pair], x[2 * pair + 1], _mm256_set1_epi32(t.zeta),
                      _mm256_set1_epi32(t.zeta_q_inv));
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const Twiddle& t = INVERSE_TWIDDLES[15 - 2 * g - half];
    const __m256i z = _mm256_set1_epi32(t.zeta);
    const __m256i zq = _mm256_set1_epi32(t.zeta_q_inv);
    inverse_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    inverse_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    store(c + LANES * (8 * g + m), x[m]);
  }
}

// The inverse layers 32, 64 and 128 apart on registers j, j + 4, ..., j + 28, and the final
// scaling.
[[gnu::target("avx2"), gnu::always_inline]] inline void inverse_outer(std::int32_t* c,
                                                                      std::size_t j) {
  __m256i x[8];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    x[m] = load(c + LANES * (j + 4 * m));
  }
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 4; ++pair) {
    const std::int32_t zeta = -ZETAS[7 - pair];
    inverse_butterfly(x[2 * pair], x[2 * pair + 1], _mm256_set1_epi32(zeta),
                      _mm256_set1_epi32(times_q_inv(zeta)));
  }
#pragma GCC unroll 8
  for (std::size_t half = 0; half < 2; ++half) {
    const std::int32_t zeta = -ZETAS[3 - half];
    const __m256i z = _mm256_set1_epi32(zeta);
    const __m256i zq = _mm256_set1_epi32(times_q_inv(zeta));
    inverse_butterfly(x[4 * half], x[4 * half + 2], z, zq);
    inverse_butterfly(x[4 * half + 1], x[4 * half + 3], z, zq);
  }
  {
    const __m256i z = _mm256_set1_epi32(-ZETAS[1]);
    const __m256i zq = _mm256_set1_epi32(times_q_inv(-ZETAS[1]));
#pragma GCC unroll 8
    for (std::size_t m = 0; m < 4; ++m) {
      inverse_butterfly(x[m], x[m + 4], z, zq);
    }
  }
  const __m256i scale = _mm256_set1_epi32(INVERSE_SCALE);
  const __m256i scale_q_inv = _mm256_set1_epi32(times_q_inv(INVERSE_SCALE));
#pragma GCC unroll 8
  for (std::size_t m = 0; m < 8; ++m) {
    store(c + LANES * (j + 4 * m), multiply_by_constant(x[m], scale, scale_q_inv));
  }
}

} // namespace

[[gnu::target("avx2")]] void ntt(Poly& a) {
  for (std::size_t j = 0; j < 4; ++j) {
    forward_outer(a.c.data(), j);
  }
  for (std::size_t g = 0; g < REGISTERS / LANES; ++g) {
    forward_inner(a.c.data(), g);
  }
}

[[gnu::target("avx2")]] void inverse_ntt_to_montgomery(Poly& a) {
  for (std::size_t g = 0; g < REGISTERS / LANES; ++g) {
    inverse_inner(a.c.data(), g);
  }
  for (std::size_t j = 0; j < 4; ++j) {
    inverse_outer(a.c.data(), j);
  }
}

[[gnu::target("avx2")]] void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&out.c[i], multiply(load(&a.c[i]), load(&b.c[i])));
  }
}

[[gnu::target("avx2")]] void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < N; i += LANES) {
    const __m256i product = multiply(load(&a.c[i]), load(&b.c[i]));
    store(&out.c[i], _mm256_add_epi32(load(&out.c[i]), product));
  }
}

// The sign bits of all lanes of `over`, gathered without a branch into all ones or zero.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t any_negative(__m256i over) {
  const auto signs = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(over)));
  return std::uint32_t{0} - ((signs | (std::uint32_t{0} - signs)) >> 31);
}

[[gnu::target("avx2")]] void reduce(Poly& a) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&a.c[i], reduce_lanes(load(&a.c[i])));
  }
}

[[gnu::target("avx2")]] void freeze(Poly& a) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&a.c[i], add_q_if_negative_lanes(reduce_lanes(load(&a.c[i]))));
  }
}

[[gnu::target("avx2")]] void add(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&out.c[i], _mm256_add_epi32(load(&a.c[i]), load(&b.c[i])));
  }
}

[[gnu::target("avx2")]] void subtract(Poly& out, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&out.c[i], _mm256_sub_epi32(load(&a.c[i]), load(&b.c[i])));
  }
}

[[gnu::target("avx2")]] std::uint32_t norm_at_least(const Poly& a, std::int32_t bound) {
  const __m256i half_q = _mm256_set1_epi32((Q - 1) / 2);
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (std::size_t i = 0; i < N; i += LANES) {
    const __m256i x = load(&a.c[i]);
    // Centred: q taken off the lanes above (q - 1) / 2.
    const __m256i centred = _mm256_sub_epi32(
        x, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(half_q, x), 31), q));
    // bound - 1 - |x| is negative exactly when |x| >= bound.
    over = _mm256_or_si256(over, _mm256_sub_epi32(limit, _mm256_abs_epi32(centred)));
  }
  return any_negative(over);
}

// HighBits with gamma2 = (q - 1) / 32 per lane, as decompose computes it: ceil(r / 128), a
// fixed-point division by 2 * gamma2 / 128, and 16 folded onto 0.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i high_bits_32_lanes(__m256i r) {
  __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(127)), 7);
  r1 =
      _mm256_add_epi32(_mm256_mullo_epi32(r1, _mm256_set1_epi32(1025)), _mm256_set1_epi32(1 << 21));
  return _mm256_and_si256(_mm256_srai_epi32(r1, 22), _mm256_set1_epi32(15));
}

[[gnu::target("avx2")]] void high_bits_32(Poly& out, const Poly& a) {
  for (std::size_t i = 0; i < N; i += LANES) {
    store(&out.c[i], high_bits_32_lanes(load(&a.c[i])));
  }
}

[[gnu::target("avx2")]] std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound) {
  const __m256i two_gamma2 = _mm256_set1_epi32(2 * GAMMA2_32);
  const __m256i half_q = _mm256_set1_epi32((Q - 1) / 2);
  const __m256i q = _mm256_set1_epi32(Q);
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (std::size_t i = 0; i < N; i += LANES) {
    const __m256i r = load(&a.c[i]);
    __m256i r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(high_bits_32_lanes(r), two_gamma2));
    // After a fold r0 is near q; moving it down by q gives the low bits of the top interval.
    r0 = _mm256_sub_epi32(r0,
                          _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(half_q, r0), 31), q));
    over = _mm256_or_si256(over, _mm256_sub_epi32(limit, _mm256_abs_epi32(r0)));
  }
  return any_negative(over);
}

} // namespace quorvel::crypto::detail::ml_dsa::avx2

#else

namespace quorvel::crypto::detail::ml_dsa::avx2 {

bool is_available() {
  return false;
}
void ntt(Poly& a) {
  portable::ntt(a);
}
void inverse_ntt_to_montgomery(Poly& a) {
  portable::inverse_ntt_to_montgomery(a);
}
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  portable::pointwise_montgomery(out, a, b);
}
void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b) {
  portable::pointwise_montgomery_add(out, a, b);
}
void reduce(Poly& a) {
  portable::reduce(a);
}
void freeze(Poly& a) {
  portable::freeze(a);
}
void add(Poly& out, const Poly& a, const Poly& b) {
  portable::add(out, a, b);
}
void subtract(Poly& out, const Poly& a, const Poly& b) {
  portable::subtract(out, a, b);
}
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound) {
  return portable::norm_at_least(a, bound);
}
void high_bits_32(Poly& out, const Poly& a) {
  portable::high_bits_32(out, a);
}
std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound) {
  return portable::low_bits_at_least_32(a, bound);
}

} // namespace quorvel::crypto::detail::ml_dsa::avx2

#endif

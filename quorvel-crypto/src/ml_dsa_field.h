#pragma once
// Arithmetic modulo q = 8380417 for ML-DSA, and the rounding helpers that split a
// coefficient into high and low parts.
//
// Everything here runs in time independent of its arguments: no branch and no table index
// depends on a coefficient, because signing feeds secret values through these functions.
// Comparisons are done with arithmetic shifts of the sign bit (`x >> 31` is 0 or -1 for an
// int32; g++ defines right shifts of negative numbers as arithmetic).

#include <cstdint>

namespace quorvel::crypto::detail::ml_dsa {

inline constexpr std::int32_t Q = 8380417;
inline constexpr int N = 256;
// Bits dropped from t by Power2Round.
inline constexpr int D = 13;

// q^-1 mod 2^32, for Montgomery reduction.
inline constexpr std::int32_t Q_INV = 58728449;
static_assert(static_cast<std::uint32_t>(Q) * static_cast<std::uint32_t>(Q_INV) == 1u);

// The two values of gamma2 that the parameter sets use; ML-DSA-65 and -87 use the second.
inline constexpr std::int32_t GAMMA2_88 = (Q - 1) / 88;
inline constexpr std::int32_t GAMMA2_32 = (Q - 1) / 32;

// All ones when `x` is negative, else zero.
constexpr std::int32_t negative_mask(std::int32_t x) {
  return x >> 31;
}

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
constexpr std::int32_t montgomery_reduce(std::int64_t a) {
  const auto t =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(Q_INV));
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * Q) >> 32);
}

// A representative of a mod q in [-6283008, 6283008], for a <= 2^31 - 2^22 - 1.
constexpr std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * Q;
}

// Adds q when a is negative: maps (-q, q) onto [0, q).
constexpr std::int32_t add_q_if_negative(std::int32_t a) {
  return a + (negative_mask(a) & Q);
}

// a mod q in [0, q), for a <= 2^31 - 2^22 - 1.
constexpr std::int32_t freeze(std::int32_t a) {
  return add_q_if_negative(reduce32(a));
}

// r mod± q: the representative in [-(q-1)/2, (q-1)/2] of r in [0, q).
constexpr std::int32_t centered(std::int32_t r) {
  return r - (negative_mask((Q - 1) / 2 - r) & Q);
}

constexpr std::int32_t absolute(std::int32_t x) {
  const std::int32_t mask = negative_mask(x);
  return (x ^ mask) - mask;
}

// Power2Round of r in [0, q): r = r1 * 2^13 + r0 with r0 in (-2^12, 2^12].
struct Power2Rounded {
  std::int32_t r1;
  std::int32_t r0;
};
constexpr Power2Rounded power2round(std::int32_t r) {
  const std::int32_t r1 = (r + (1 << (D - 1)) - 1) >> D;
  return {r1, r - (r1 << D)};
}

// Decompose of r in [0, q): r = r1 * 2 * gamma2 + r0 with r0 in (-gamma2, gamma2], except
// that the top interval folds onto r1 = 0 with r0 one lower, so r1 stays below
// (q - 1) / (2 * gamma2).
struct Decomposed {
  std::int32_t r1;
  std::int32_t r0;
};
template <std::int32_t GAMMA2> constexpr Decomposed decompose(std::int32_t r) {
  static_assert(GAMMA2 == GAMMA2_32 || GAMMA2 == GAMMA2_88);
  // ceil(r / 128), then a fixed-point division by 2 * gamma2 / 128 that rounds to nearest
  // (ties down, matching the (-gamma2, gamma2] interval) for every r below q.
  std::int32_t r1 = (r + 127) >> 7;
  if constexpr (GAMMA2 == GAMMA2_32) {
    r1 = (r1 * 1025 + (1 << 21)) >> 22;
    r1 &= 15; // 16 becomes 0: the fold of the top interval.
  } else {
    r1 = (r1 * 11275 + (1 << 23)) >> 24;
    r1 ^= negative_mask(43 - r1) & r1; // 44 becomes 0.
  }
  std::int32_t r0 = r - r1 * 2 * GAMMA2;
  // After a fold r0 is near q; moving it down by q gives r0 - 1 relative to the unfolded form.
  r0 -= negative_mask((Q - 1) / 2 - r0) & Q;
  return {r1, r0};
}

template <std::int32_t GAMMA2> constexpr std::int32_t high_bits(std::int32_t r) {
  return decompose<GAMMA2>(r).r1;
}

template <std::int32_t GAMMA2> constexpr std::int32_t low_bits(std::int32_t r) {
  return decompose<GAMMA2>(r).r0;
}

// 1 when adding z to r changes the high bits, for r and z in [0, q).
template <std::int32_t GAMMA2> constexpr std::int32_t make_hint(std::int32_t z, std::int32_t r) {
  const std::int32_t moved = high_bits<GAMMA2>(r) ^ high_bits<GAMMA2>(freeze(r + z));
  // moved is 0 when equal, positive otherwise; (0 - moved) has its sign bit set iff moved != 0.
  return -negative_mask(-moved);
}

// The high bits of r corrected by hint h (0 or 1): one step up or down, wrapping around the
// (q - 1) / (2 * gamma2) possible values, in the direction of the low bits.
template <std::int32_t GAMMA2> constexpr std::int32_t use_hint(std::int32_t h, std::int32_t r) {
  constexpr std::int32_t M = (Q - 1) / (2 * GAMMA2);
  const Decomposed parts = decompose<GAMMA2>(r);
  // +1 when r0 > 0, -1 otherwise; only applied when h is 1.
  const std::int32_t step = (negative_mask(-parts.r0) & 2) - 1;
  std::int32_t r1 = parts.r1 + (step & -h);
  r1 += negative_mask(r1) & M;         // -1 wraps to M - 1.
  r1 -= negative_mask(M - 1 - r1) & M; // M wraps to 0.
  return r1;
}

} // namespace quorvel::crypto::detail::ml_dsa

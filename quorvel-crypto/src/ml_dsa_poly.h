#pragma once
// Polynomials of Z_q[X]/(X^256 + 1) for ML-DSA and their number-theoretic transform.
//
// The transform is the negacyclic NTT over the 512th root of unity 1753, with Montgomery
// multiplication (factor 2^32). `ntt` leaves its output in bit-reversed order, which is the
// order FIPS 204 defines for matrix entries sampled directly in the NTT domain;
// `inverse_ntt_to_montgomery` undoes it and multiplies by 2^32, so that
// inverse_ntt_to_montgomery(pointwise_montgomery(a, b)) is the plain product of the
// polynomials behind a and b. Coefficients are signed and kept small enough that no
// intermediate overflows; each function states the bounds it needs.

#include "ml_dsa_field.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail::ml_dsa {

struct Poly {
  std::array<std::int32_t, N> c{};
};

template <std::size_t K> using PolyVec = std::array<Poly, K>;

// Forward transform in place. Input coefficients in (-q, q); output in (-9q, 9q).
void ntt(Poly& a);

// Inverse transform in place, times 2^32. Input coefficients in (-q, q) (reduce32 output is
// enough); output in (-q, q).
void inverse_ntt_to_montgomery(Poly& a);

// out = a * b * 2^-32 coefficient-wise, for inputs in (-9q, 9q); output in (-q, q).
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b);

// out += a * b * 2^-32 coefficient-wise; out may grow by q per call.
void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b);

// Coefficient-wise reduce32, then freeze to [0, q).
void reduce(Poly& a);
void freeze(Poly& a);

// out = a + b and out = a - b, without reduction.
void add(Poly& out, const Poly& a, const Poly& b);
void subtract(Poly& out, const Poly& a, const Poly& b);

// The infinity norm of a polynomial with coefficients in [-(q-1)/2, q) (taken mod± q) is at least
// `bound`: all ones when it is, zero otherwise. Looks at every coefficient whatever it finds.
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound);

// HighBits with gamma2 = (q - 1) / 32 of every coefficient of a, in [0, q).
void high_bits_32(Poly& out, const Poly& a);

// All ones when some coefficient of a, in [0, q), has LowBits (gamma2 = (q - 1) / 32) of
// absolute value at least `bound`, else zero. Looks at every coefficient whatever it finds.
std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound);

// The two implementations behind the functions above, which pick AVX2 where
// avx2_forms_allowed() (cpu_features.h) says so. Both compute exactly the same values; tests
// compare them.
namespace portable {
void ntt(Poly& a);
void inverse_ntt_to_montgomery(Poly& a);
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b);
void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b);
void reduce(Poly& a);
void freeze(Poly& a);
void add(Poly& out, const Poly& a, const Poly& b);
void subtract(Poly& out, const Poly& a, const Poly& b);
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound);
void high_bits_32(Poly& out, const Poly& a);
std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound);
} // namespace portable

namespace avx2 {
// False on processors without AVX2 and in builds for other architectures; the functions
// below must then not be called.
bool is_available();
void ntt(Poly& a);
void inverse_ntt_to_montgomery(Poly& a);
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b);
void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b);
void reduce(Poly& a);
void freeze(Poly& a);
void add(Poly& out, const Poly& a, const Poly& b);
void subtract(Poly& out, const Poly& a, const Poly& b);
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound);
void high_bits_32(Poly& out, const Poly& a);
std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound);
} // namespace avx2

} // namespace quorvel::crypto::detail::ml_dsa

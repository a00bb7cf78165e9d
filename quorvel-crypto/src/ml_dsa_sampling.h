#pragma once
// The samplers of ML-DSA: the public matrix, the secret vectors, the signing mask and the
// challenge polynomial, each drawn from a SHAKE stream.

#include "ml_dsa_params.h"
#include "ml_dsa_poly.h"

#include <array>
#include <cstdint>
#include <span>

namespace quorvel::crypto::detail::ml_dsa {

// A, K rows of L polynomials, in the NTT domain.
using Matrix = std::array<PolyVec<L>, K>;

// ExpandA: entry (r, s) is drawn by rejection from SHAKE128(rho || s || r), coefficients in
// [0, q). rho is public, so the rejection loop may branch freely.
void expand_a(std::span<const std::uint8_t, SEED_BYTES> rho, Matrix& a);

// ExpandS: s1 and s2 with coefficients in [-ETA, ETA], drawn from SHAKE256(rho' || index).
// Which nibbles are refused depends only on stream bytes that are then thrown away, never on
// a kept coefficient; the sampler stores every candidate and only advances its count, so
// what it does with a kept value does not show in its timing.
void expand_s(std::span<const std::uint8_t, CRH_BYTES> rho_prime, PolyVec<L>& s1, PolyVec<K>& s2);

// ExpandMask for the successive attempts of one signature: the nth call gives y of the
// attempt with kappa = L * n, polynomial r drawn from SHAKE256(rho'' || kappa + r) with
// coefficients in (-GAMMA1, GAMMA1]; the two-byte counter wraps as its encoding does. The
// streams are drawn four at a time, across attempts, so none is drawn alone; the polynomials
// drawn ahead wait in `streams`, which starts value-initialised and holds secrets (it is
// trivially copyable, so the state around it can be wiped whole).
struct MaskStreams {
  static_assert(L > 3, "at most three polynomials wait for the next attempt");
  std::array<Poly, 3> kept;
  std::size_t kept_count = 0;
  std::uint16_t next_index = 0;
};
void next_mask(std::span<const std::uint8_t, CRH_BYTES> rho_second, MaskStreams& streams,
               PolyVec<L>& y);

// The bytes the AVX2 mask decoder reads: a packed mask polynomial and 12 more, as its loads
// are 32 bytes wide and step by 20.
inline constexpr std::size_t MASK_READ_BYTES = packed_poly_bytes(Z_BITS) + 12;

// SampleInBall: the challenge c with TAU coefficients of +-1 and the rest 0. During signing
// the seed of a refused attempt stays secret, so positions are written without indexing
// memory by them; only the refusal of a stream byte (discarded, never used) shows in timing.
void sample_in_ball(std::span<const std::uint8_t, C_TILDE_BYTES> c_tilde, Poly& c);

// The last part of SampleInBall: for i from N - TAU up, c[i] = c[j]; c[j] = +-1, with j the
// (i - (N - TAU))th of `positions` (each at most its i) and the sign from the next bit of
// `signs` (set for -1). No memory is indexed by a position. Both forms give the same c; the
// AVX2 one only where avx2_forms_allowed() (cpu_features.h) says so.
namespace portable {
void place_challenge(std::span<const std::uint8_t, TAU> positions, std::uint64_t signs, Poly& c);
} // namespace portable
namespace avx2 {
// bit_unpack<Z_BITS>(the first bytes, GAMMA1, y) eight coefficients at a time; the last 12
// bytes are read, not used.
void unpack_mask(std::span<const std::uint8_t, MASK_READ_BYTES> bytes, Poly& y);
void place_challenge(std::span<const std::uint8_t, TAU> positions, std::uint64_t signs, Poly& c);
} // namespace avx2

} // namespace quorvel::crypto::detail::ml_dsa

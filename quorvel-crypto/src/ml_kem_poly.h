#pragma once
// The arithmetic under ML-KEM: polynomials of Z_q[X]/(X^256 + 1) with q = 3329, their
// number-theoretic transform, sampling from seeds, and the byte encodings.
//
// Coefficients are int16_t and are reduced lazily: Montgomery reduction after products,
// Barrett reduction after sums, and a canonical representative in 0..q-1 only where bytes
// are written. Nothing here branches on, or indexes memory by, a coefficient, except the
// rejection sampling of the public matrix.

#include "quorvel/crypto/secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

namespace quorvel::crypto::detail::ml_kem {

inline constexpr std::int16_t Q = 3329;
inline constexpr std::size_t N = 256;
// The module rank of ML-KEM-768.
inline constexpr std::size_t K = 3;
// Bits per compressed coefficient of the ciphertext's two parts.
inline constexpr int DU = 10;
inline constexpr int DV = 4;

inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t POLY_BYTES = 384;              // ByteEncode12
inline constexpr std::size_t POLY_DU_BYTES = 32 * DU;       // ByteEncode10 of a compressed u[i]
inline constexpr std::size_t POLY_DV_BYTES = 32 * DV;       // ByteEncode4 of the compressed v
inline constexpr std::size_t VECTOR_BYTES = K * POLY_BYTES; // 1152
inline constexpr std::size_t MESSAGE_BYTES = 32;

using Seed = std::span<const std::uint8_t, SEED_BYTES>;

struct Poly {
  std::array<std::int16_t, N> coeffs{};
};
using PolyVector = std::array<Poly, K>;
using Matrix = std::array<PolyVector, K>;

// Zeroes the objects it was given when it goes out of scope, so that intermediate secrets
// do not outlive the function that made them.
template <class... T> class WipeOnExit {
public:
  static_assert((std::is_trivially_copyable_v<T> && ...), "only plain data is wiped bytewise");
  explicit WipeOnExit(T&... objects) : objects_(objects...) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    std::apply([](auto&... object) { (wipe(object), ...); }, objects_);
  }

private:
  template <class U> static void wipe(U& object) {
    secure_zero({reinterpret_cast<std::uint8_t*>(&object), sizeof(U)});
  }
  std::tuple<T&...> objects_;
};

// a * 2^-16 mod q, in -q+1..q-1, for |a| < q * 2^15.
std::int16_t montgomery_reduce(std::int32_t a);
// The representative of a mod q in -(q-1)/2..(q-1)/2.
std::int16_t barrett_reduce(std::int16_t a);

void reduce(Poly& p);
// r += a, without reduction.
void add(Poly& r, const Poly& a);
// r = a - r, without reduction.
void subtract_from(Poly& r, const Poly& a);
// Multiplies every coefficient by 2^16 mod q, undoing one Montgomery reduction.
void to_montgomery(Poly& p);

// Forward transform in place. Input coefficients below q in magnitude; the output is in
// bit-reversed order, reduced as by `barrett_reduce`.
void ntt(Poly& p);
// Inverse transform in place, also multiplying by 2^16 (so that it cancels the factor 2^-16
// of `multiply_ntts`). Output coefficients below q in magnitude.
void inverse_ntt(Poly& p);
// r = a * b * 2^-16 in the transform domain (pairwise products of degree-one factors).
void multiply_ntts(Poly& r, const Poly& a, const Poly& b);
// r = sum of a[i] * b[i] * 2^-16, reduced.
void inner_product_ntts(Poly& r, const PolyVector& a, const PolyVector& b);

// The two implementations behind the three transform functions above, which pick AVX2 where
// avx2_forms_allowed() (cpu_features.h) says so. Both compute exactly the same values; tests
// compare them.
namespace portable {
void ntt(Poly& p);
void inverse_ntt(Poly& p);
void multiply_ntts(Poly& r, const Poly& a, const Poly& b);
} // namespace portable

namespace avx2 {
// False on processors without AVX2 and in builds for other architectures; the functions
// below must then not be called.
bool is_available();
void ntt(Poly& p);
void inverse_ntt(Poly& p);
void multiply_ntts(Poly& r, const Poly& a, const Poly& b);
} // namespace avx2

// The matrix entry that SampleNTT draws from SHAKE128(rho || x || y), by rejection.
Poly sample_ntt(Seed rho, std::uint8_t x, std::uint8_t y);

enum class MatrixOrder {
  // Entry [i][j] from rho || j || i: the matrix A of key generation.
  Normal,
  // Entry [i][j] from rho || i || j: A transposed, as encryption uses it.
  Transposed,
};
Matrix expand_matrix(Seed rho, MatrixOrder order);

// A polynomial with coefficients from the centred binomial distribution with eta = 2,
// drawn from PRF(seed, nonce) = SHAKE256(seed || nonce).
Poly sample_cbd2(Seed seed, std::uint8_t nonce);
// K such polynomials with the nonces first_nonce, first_nonce + 1, ...
PolyVector sample_cbd2_vector(Seed seed, std::uint8_t first_nonce);
// *out[i] = sample_cbd2(seed, first_nonce + i) for each i, up to four at a time.
void sample_cbd2_many(Seed seed, std::uint8_t first_nonce, std::span<Poly* const> out);

// ByteEncode12 of the canonical coefficients.
void encode12(const Poly& p, std::span<std::uint8_t, POLY_BYTES> out);
// ByteDecode12: twelve bits per coefficient, reduced mod q (in constant time, as this also
// reads secret keys).
Poly decode12(std::span<const std::uint8_t, POLY_BYTES> in);
// Whether every twelve-bit value of the encoding is below q, so that decoding and encoding
// again gives the same bytes. Runs in variable time: it is for public keys.
bool is_canonical12(std::span<const std::uint8_t, POLY_BYTES> in);

void encode12(const PolyVector& v, std::span<std::uint8_t, VECTOR_BYTES> out);
PolyVector decode12(std::span<const std::uint8_t, VECTOR_BYTES> in);

// round(2^d * x / q) mod 2^d for x in 0..q-1, by a multiplication instead of a division
// (a division instruction takes data-dependent time).
template <int D> constexpr std::uint16_t compress(std::uint16_t x) {
  static_assert(D >= 1 && D <= 11);
  // 2^34 / q rounded up: exact for every x below q and d up to 11 (the widths used here are
  // checked exhaustively at compile time).
  constexpr std::uint64_t RECIPROCAL = 5160670;
  const std::uint64_t scaled = (std::uint64_t{x} << D) + Q / 2;
  return static_cast<std::uint16_t>(((scaled * RECIPROCAL) >> 34) & ((1u << D) - 1));
}
// round(q * y / 2^d).
template <int D> constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((std::uint32_t{y} * Q + (1u << (D - 1))) >> D);
}

// Compress_du then ByteEncode_du of each coefficient (the ciphertext's u part).
void compress_encode_du(const Poly& p, std::span<std::uint8_t, POLY_DU_BYTES> out);
Poly decode_decompress_du(std::span<const std::uint8_t, POLY_DU_BYTES> in);
// Compress_dv then ByteEncode_dv (the ciphertext's v part).
void compress_encode_dv(const Poly& p, std::span<std::uint8_t, POLY_DV_BYTES> out);
Poly decode_decompress_dv(std::span<const std::uint8_t, POLY_DV_BYTES> in);
// One bit per coefficient: the message encoded into, and recovered from, a polynomial.
void compress_encode_message(const Poly& p, std::span<std::uint8_t, MESSAGE_BYTES> out);
Poly decode_decompress_message(std::span<const std::uint8_t, MESSAGE_BYTES> in);

} // namespace quorvel::crypto::detail::ml_kem

#pragma once
// Byte encodings of ML-DSA polynomials: fixed-width little-endian bit packing, and the
// sparse encoding of hint vectors.
//
// Coefficient j of a polynomial occupies bits [j * BITS, (j + 1) * BITS) of its encoding,
// bit 0 being the lowest bit of byte 0. The packers run in time that depends only on BITS,
// since secret keys go through them.

#include "ml_dsa_params.h"
#include "ml_dsa_poly.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace quorvel::crypto::detail::ml_dsa {

template <int BITS> using PackedPoly = std::span<std::uint8_t, packed_poly_bytes(BITS)>;
template <int BITS> using PackedPolyView = std::span<const std::uint8_t, packed_poly_bytes(BITS)>;

namespace packing_detail {

template <int BITS, class Value> void pack(PackedPoly<BITS> out, Value value) {
  static_assert(BITS > 0 && BITS <= 32);
  if constexpr (8 * BITS <= 64) {
    // A group of eight fills BITS bytes, which one word holds: the commitment's four-bit
    // fields are packed this way on every signing attempt.
    for (int g = 0; g < N / 8; ++g) {
      std::uint64_t word = 0;
#pragma GCC unroll 8
      for (int t = 0; t < 8; ++t) {
        word |= static_cast<std::uint64_t>(value(8 * g + t)) << (t * BITS);
      }
#pragma GCC unroll 8
      for (int b = 0; b < BITS; ++b) {
        out[static_cast<std::size_t>(g * BITS + b)] = static_cast<std::uint8_t>(word >> (8 * b));
      }
    }
    return;
  }
  std::uint64_t pending = 0;
  int pending_bits = 0;
  std::size_t at = 0;
  for (int j = 0; j < N; ++j) {
    pending |= static_cast<std::uint64_t>(value(j)) << pending_bits;
    pending_bits += BITS;
    while (pending_bits >= 8) {
      out[at++] = static_cast<std::uint8_t>(pending);
      pending >>= 8;
      pending_bits -= 8;
    }
  }
}

// Field T of a group of eight, which fills exactly BITS bytes: read from the few bytes it
// touches, all offsets known at compile time.
template <int BITS, int T> std::int32_t group_field(const std::uint8_t* group) {
  constexpr int FIRST_BIT = T * BITS;
  constexpr int FIRST_BYTE = FIRST_BIT / 8;
  constexpr int SHIFT = FIRST_BIT % 8;
  constexpr int BYTES = (SHIFT + BITS + 7) / 8;
  static_assert(BYTES <= 4);
  std::uint32_t word = 0;
  for (int b = 0; b < BYTES; ++b) {
    word |= static_cast<std::uint32_t>(group[FIRST_BYTE + b]) << (8 * b);
  }
  return static_cast<std::int32_t>((word >> SHIFT) & ((std::uint32_t{1} << BITS) - 1));
}

template <int BITS, class Store, int... T>
void unpack_group(const std::uint8_t* group, int first, Store& store,
                  std::integer_sequence<int, T...>) {
  (store(first + T, group_field<BITS, T>(group)), ...);
}

template <int BITS, class Store> void unpack(PackedPolyView<BITS> in, Store store) {
  static_assert(BITS > 0 && BITS <= 25);
  for (int g = 0; g < N / 8; ++g) {
    unpack_group<BITS>(in.data() + static_cast<std::ptrdiff_t>(g) * BITS, 8 * g, store,
                       std::make_integer_sequence<int, 8>());
  }
}

} // namespace packing_detail

// Packs coefficients that lie in [0, 2^BITS).
template <int BITS> void simple_bit_pack(const Poly& a, PackedPoly<BITS> out) {
  packing_detail::pack<BITS>(out, [&](int j) { return static_cast<std::uint32_t>(a.c[j]); });
}

template <int BITS> void simple_bit_unpack(PackedPolyView<BITS> in, Poly& a) {
  packing_detail::unpack<BITS>(in, [&](int j, std::int32_t v) { a.c[j] = v; });
}

// Packs b - a[j] for coefficients in [b - 2^BITS + 1, b], so signed coefficients in a
// window ending at b become unsigned fields.
template <int BITS> void bit_pack(const Poly& a, std::int32_t b, PackedPoly<BITS> out) {
  packing_detail::pack<BITS>(out, [&](int j) { return static_cast<std::uint32_t>(b - a.c[j]); });
}

// The inverse of `bit_pack`: every BITS-bit field f gives the coefficient b - f.
template <int BITS> void bit_unpack(PackedPolyView<BITS> in, std::int32_t b, Poly& a) {
  packing_detail::unpack<BITS>(in, [&](int j, std::int32_t v) { a.c[j] = b - v; });
}

// The hint encoding: OMEGA bytes listing the positions of the set coefficients, polynomial
// by polynomial in increasing order, zero-padded, then K bytes each giving the running count
// of positions up to and including that polynomial.
inline constexpr std::size_t HINT_BYTES = OMEGA + K;

// Encodes h, whose coefficients are 0 or 1 with at most OMEGA ones in all.
void hint_bit_pack(const PolyVec<K>& h, std::span<std::uint8_t, HINT_BYTES> out);

// Decodes a hint encoding into h. False unless the encoding is the canonical one: counts
// that never decrease and never exceed OMEGA, strictly increasing positions within each
// polynomial, and zeros after the last position. Refusing other forms keeps signatures
// from being altered into a second valid encoding of the same hints.
bool hint_bit_unpack(std::span<const std::uint8_t, HINT_BYTES> in, PolyVec<K>& h);

} // namespace quorvel::crypto::detail::ml_dsa

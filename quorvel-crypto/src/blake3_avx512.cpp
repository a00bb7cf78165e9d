// Sixteen BLAKE3 inputs at once with AVX-512, in the layout of blake3_simd.h with sixteen lanes
// per vector. AVX-512 rotates 32-bit lanes in one instruction, so every rotation of G is one
// step. Built with -mavx512f and called only where the CPU has it.

#include "blake3_compress.h"
#include "blake3_simd.h"

// g++ 12 takes the deliberately undefined pass-through operand inside the 512-bit unpack
// intrinsics for an uninitialized read; nothing here reads an uninitialized value.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

// Rows r[0..15] become columns: afterwards r[j] holds word j of each of the sixteen rows.
// First each group of four rows is transposed within the 128-bit quarters, so that quarter q
// of b[4 * g + k] holds word 4q + k of rows 4g..4g+3; then, for each k, the four quarters of
// the four groups are transposed as whole 128-bit pieces.
[[gnu::always_inline]] inline void transpose(__m512i r[16]) {
  __m512i b[16];
#pragma GCC unroll 4
  for (std::size_t group = 0; group < 4; ++group) {
    const __m512i* rows = r + 4 * group;
    const __m512i a0 = _mm512_unpacklo_epi32(rows[0], rows[1]);
    const __m512i a1 = _mm512_unpackhi_epi32(rows[0], rows[1]);
    const __m512i a2 = _mm512_unpacklo_epi32(rows[2], rows[3]);
    const __m512i a3 = _mm512_unpackhi_epi32(rows[2], rows[3]);
    b[4 * group + 0] = _mm512_unpacklo_epi64(a0, a2);
    b[4 * group + 1] = _mm512_unpackhi_epi64(a0, a2);
    b[4 * group + 2] = _mm512_unpacklo_epi64(a1, a3);
    b[4 * group + 3] = _mm512_unpackhi_epi64(a1, a3);
  }
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) {
    // Quarters 0, 1 of groups 0 and 1; quarters 2, 3 of them; the same for groups 2 and 3.
    const __m512i c0 = _mm512_shuffle_i32x4(b[k], b[4 + k], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[k], b[4 + k], 0xee);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0xee);
    // Quarter q of every group, in group order.
    r[k] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    r[4 + k] = _mm512_shuffle_i32x4(c0, c2, 0xdd);
    r[8 + k] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    r[12 + k] = _mm512_shuffle_i32x4(c1, c3, 0xdd);
  }
}

struct Avx512 {
  using Vector = __m512i;
  static constexpr std::size_t DEGREE = 16;

  [[gnu::always_inline]] static Vector splat(std::uint32_t word) {
    return _mm512_set1_epi32(static_cast<int>(word));
  }
  [[gnu::always_inline]] static Vector load_words(const std::uint32_t* words) {
    return _mm512_loadu_si512(words);
  }
  [[gnu::always_inline]] static Vector add(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
  [[gnu::always_inline]] static Vector xor_of(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static Vector rotr16(Vector x) { return _mm512_ror_epi32(x, 16); }
  [[gnu::always_inline]] static Vector rotr12(Vector x) { return _mm512_ror_epi32(x, 12); }
  [[gnu::always_inline]] static Vector rotr8(Vector x) { return _mm512_ror_epi32(x, 8); }
  [[gnu::always_inline]] static Vector rotr7(Vector x) { return _mm512_ror_epi32(x, 7); }

  [[gnu::always_inline]] static void load_message(const std::uint8_t* base, std::size_t stride,
                                                  Vector m[16]) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < DEGREE; ++i) {
      m[i] = _mm512_loadu_si512(base + i * stride);
      // Past the end of an input the address is only a hint; a prefetch never faults.
      _mm_prefetch(reinterpret_cast<const char*>(base + i * stride + BLAKE3_PREFETCH_AHEAD),
                   _MM_HINT_T0);
    }
    transpose(m);
  }

  // Back from words-across-inputs to one 32-byte chaining value per input: the eight state
  // words padded to sixteen rows, transposed, and the first half of each row kept.
  [[gnu::always_inline]] static void store_chaining_values(Vector h[8], std::uint8_t* out) {
    Vector rows[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      rows[i] = h[i];
      rows[8 + i] = _mm512_setzero_si512();
    }
    transpose(rows);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < DEGREE; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * BLAKE3_CV_LEN),
                          _mm512_castsi512_si256(rows[i]));
    }
  }
};

} // namespace

void hash_many_avx512(const HashManyJob& job) {
  blake3_hash_many_on<Avx512>(job, hash_many_avx2);
}

} // namespace quorvel::crypto::detail

// Four BLAKE3 inputs at once with SSE4.1, each vector holding one state word of four inputs;
// the message words are transposed into the same shape on loading. Built with -msse4.1 and
// called only where the CPU has it.

#include "blake3_compress.h"
#include "blake3_simd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

// Rows a..d become columns: afterwards vector i holds word i of each of the four rows.
[[gnu::always_inline]] inline void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab_low = _mm_unpacklo_epi32(a, b);
  const __m128i ab_high = _mm_unpackhi_epi32(a, b);
  const __m128i cd_low = _mm_unpacklo_epi32(c, d);
  const __m128i cd_high = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_low, cd_low);
  b = _mm_unpackhi_epi64(ab_low, cd_low);
  c = _mm_unpacklo_epi64(ab_high, cd_high);
  d = _mm_unpackhi_epi64(ab_high, cd_high);
}

struct Sse41 {
  using Vector = __m128i;
  static constexpr std::size_t DEGREE = 4;

  [[gnu::always_inline]] static Vector splat(std::uint32_t word) {
    return _mm_set1_epi32(static_cast<int>(word));
  }
  [[gnu::always_inline]] static Vector load_words(const std::uint32_t* words) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  }
  [[gnu::always_inline]] static Vector add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
  [[gnu::always_inline]] static Vector xor_of(Vector a, Vector b) { return _mm_xor_si128(a, b); }
  // Rotations by whole bytes are one byte shuffle; the others are two shifts.
  [[gnu::always_inline]] static Vector rotr16(Vector x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  [[gnu::always_inline]] static Vector rotr8(Vector x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  [[gnu::always_inline]] static Vector rotr12(Vector x) {
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
  }
  [[gnu::always_inline]] static Vector rotr7(Vector x) {
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
  }

  [[gnu::always_inline]] static void load_message(const std::uint8_t* base, std::size_t stride,
                                                  Vector m[16]) {
#pragma GCC unroll 4
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
      Vector* words = m + 4 * quarter;
#pragma GCC unroll 4
      for (std::size_t i = 0; i < DEGREE; ++i) {
        words[i] =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i * stride + 16 * quarter));
      }
      transpose(words[0], words[1], words[2], words[3]);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input.
  [[gnu::always_inline]] static void store_chaining_values(Vector h[8], std::uint8_t* out) {
    transpose(h[0], h[1], h[2], h[3]);
    transpose(h[4], h[5], h[6], h[7]);
#pragma GCC unroll 4
    for (std::size_t i = 0; i < DEGREE; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * BLAKE3_CV_LEN), h[i]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * BLAKE3_CV_LEN + 16), h[4 + i]);
    }
  }
};

} // namespace

void hash_many_sse41(const HashManyJob& job) {
  blake3_hash_many_on<Sse41>(job, hash_many_portable);
}

} // namespace quorvel::crypto::detail

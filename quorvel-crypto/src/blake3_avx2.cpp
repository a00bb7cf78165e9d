// Eight BLAKE3 inputs at once with AVX2, in the layout of blake3_simd.h with eight lanes per
// vector. Built with -mavx2 and called only where the CPU has it.

#include "avx2_transpose.h"
#include "blake3_compress.h"
#include "blake3_simd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

struct Avx2 {
  using Vector = __m256i;
  static constexpr std::size_t DEGREE = 8;

  [[gnu::always_inline]] static Vector splat(std::uint32_t word) {
    return _mm256_set1_epi32(static_cast<int>(word));
  }
  [[gnu::always_inline]] static Vector load_words(const std::uint32_t* words) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
  }
  [[gnu::always_inline]] static Vector add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  [[gnu::always_inline]] static Vector xor_of(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  // Rotations by whole bytes are one byte shuffle (within each 128-bit half); the others are
  // two shifts, as AVX2 has no rotate.
  [[gnu::always_inline]] static Vector rotr16(Vector x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3,
                                                  2, 13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0,
                                                  3, 2));
  }
  [[gnu::always_inline]] static Vector rotr8(Vector x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2,
                                                  1, 12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3,
                                                  2, 1));
  }
  [[gnu::always_inline]] static Vector rotr12(Vector x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  [[gnu::always_inline]] static Vector rotr7(Vector x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }

  [[gnu::always_inline]] static void load_message(const std::uint8_t* base, std::size_t stride,
                                                  Vector m[16]) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < DEGREE; ++i) {
      // Past the end of an input the address is only a hint; a prefetch never faults.
      _mm_prefetch(reinterpret_cast<const char*>(base + i * stride + BLAKE3_PREFETCH_AHEAD),
                   _MM_HINT_T0);
    }
#pragma GCC unroll 2
    for (std::size_t half = 0; half < 2; ++half) {
      Vector* words = m + 8 * half;
#pragma GCC unroll 8
      for (std::size_t i = 0; i < DEGREE; ++i) {
        words[i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * stride + 32 * half));
      }
      transpose_8x8_words(words);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input.
  [[gnu::always_inline]] static void store_chaining_values(Vector h[8], std::uint8_t* out) {
    transpose_8x8_words(h);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < DEGREE; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * BLAKE3_CV_LEN), h[i]);
    }
  }
};

} // namespace

void hash_many_avx2(const HashManyJob& job) {
  blake3_hash_many_on<Avx2>(job, hash_many_sse41);
}

} // namespace quorvel::crypto::detail

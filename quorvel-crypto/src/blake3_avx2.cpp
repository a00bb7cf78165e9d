// Eight BLAKE3 inputs at once with AVX2, in the layout of blake3_simd.h with eight lanes per
// vector. Built with -mavx2 and called only where the CPU has it.

#include "blake3_compress.h"
#include "blake3_simd.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

// Rows r[0..7] become columns: afterwards r[i] holds word i of each of the eight rows. Pairs,
// then quads are interleaved within 128-bit halves, and the halves are exchanged last.
[[gnu::always_inline]] inline void transpose(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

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
      transpose(words);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input.
  [[gnu::always_inline]] static void store_chaining_values(Vector h[8], std::uint8_t* out) {
    transpose(h);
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

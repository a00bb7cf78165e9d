// Eight BLAKE3 inputs at once with AVX2, laid out as in the SSE4.1 form with eight lanes per
// vector. Built with -mavx2 and called only where the CPU has it.

#include "blake3_compress.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

constexpr std::size_t DEGREE = 8;

[[gnu::always_inline]] inline __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
[[gnu::always_inline]] inline __m256i xor256(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}

// Rotations by whole bytes are one byte shuffle (within each 128-bit half); the others are two
// shifts, as AVX2 has no rotate.
[[gnu::always_inline]] inline __m256i rotr16(__m256i x) {
  return _mm256_shuffle_epi8(x,
                             _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                             13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
[[gnu::always_inline]] inline __m256i rotr8(__m256i x) {
  return _mm256_shuffle_epi8(x,
                             _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,
                                             12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
[[gnu::always_inline]] inline __m256i rotr12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
[[gnu::always_inline]] inline __m256i rotr7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

[[gnu::always_inline]] inline void g(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx,
                                     __m256i my) {
  a = add(add(a, b), mx);
  d = rotr16(xor256(d, a));
  c = add(c, d);
  b = rotr12(xor256(b, c));
  a = add(add(a, b), my);
  d = rotr8(xor256(d, a));
  c = add(c, d);
  b = rotr7(xor256(b, c));
}

[[gnu::always_inline]] inline void round(__m256i v[16], const __m256i m[16],
                                         const std::uint8_t s[16]) {
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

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

// Message word j of block `block` of all eight inputs into m[j], lane i from input i.
[[gnu::always_inline]] inline void load_message(const std::uint8_t* input, std::size_t stride,
                                                std::size_t block, __m256i m[16]) {
  const std::uint8_t* base = input + block * BLAKE3_BLOCK_LEN;
  for (std::size_t i = 0; i < DEGREE; ++i) {
    // Past the end of an input the address is only a hint; a prefetch never faults.
    _mm_prefetch(reinterpret_cast<const char*>(base + i * stride + BLAKE3_PREFETCH_AHEAD),
                 _MM_HINT_T0);
  }
  for (std::size_t half = 0; half < 2; ++half) {
    __m256i* words = m + 8 * half;
    for (std::size_t i = 0; i < DEGREE; ++i) {
      words[i] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i * stride + 32 * half));
    }
    transpose(words);
  }
}

void hash8(const HashManyJob& job, std::size_t first) {
  const std::size_t stride = job.blocks * BLAKE3_BLOCK_LEN;
  const std::uint8_t* input = job.input + first * stride;

  std::uint32_t counter_low[DEGREE];
  std::uint32_t counter_high[DEGREE];
  split_counters(job, first, DEGREE, counter_low, counter_high);
  const __m256i counter_low_v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counter_low));
  const __m256i counter_high_v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counter_high));

  __m256i h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = _mm256_set1_epi32(static_cast<int>(job.key[i]));
  }
  // State words 8..14 are the same for every block; word 15, the flags, is set per block.
  const __m256i state_tail[7] = {_mm256_set1_epi32(static_cast<int>(BLAKE3_IV[0])),
                                 _mm256_set1_epi32(static_cast<int>(BLAKE3_IV[1])),
                                 _mm256_set1_epi32(static_cast<int>(BLAKE3_IV[2])),
                                 _mm256_set1_epi32(static_cast<int>(BLAKE3_IV[3])),
                                 counter_low_v,
                                 counter_high_v,
                                 _mm256_set1_epi32(static_cast<int>(BLAKE3_BLOCK_LEN))};
  for (std::size_t block = 0; block < job.blocks; ++block) {
    __m256i m[16];
    load_message(input, stride, block, m);
    __m256i v[16];
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
    }
    for (int i = 0; i < 7; ++i) {
      v[8 + i] = state_tail[i];
    }
    v[15] = _mm256_set1_epi32(block_flags(job, block));
#pragma GCC unroll 7
    for (const auto& schedule : MESSAGE_SCHEDULE.word) {
      round(v, m, schedule);
    }
    for (int i = 0; i < 8; ++i) {
      h[i] = xor256(v[i], v[i + 8]);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input.
  transpose(h);
  std::uint8_t* out = job.out + first * BLAKE3_CV_LEN;
  for (std::size_t i = 0; i < DEGREE; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * BLAKE3_CV_LEN), h[i]);
  }
}

} // namespace

void hash_many_avx2(const HashManyJob& job) {
  std::size_t done = 0;
  for (; job.count - done >= DEGREE; done += DEGREE) {
    hash8(job, done);
  }
  if (done < job.count) {
    hash_many_sse41(skip_inputs(job, done));
  }
}

} // namespace quorvel::crypto::detail

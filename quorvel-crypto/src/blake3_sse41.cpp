// Four BLAKE3 inputs at once with SSE4.1. Each vector holds one state word of four inputs, so a
// round is the portable round with every word widened to four lanes; the message words are
// transposed into the same shape on loading. Built with -msse4.1 and called only where the CPU
// has it.

#include "blake3_compress.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

constexpr std::size_t DEGREE = 4;

[[gnu::always_inline]] inline __m128i add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
[[gnu::always_inline]] inline __m128i xor128(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}

// Rotations by whole bytes are one byte shuffle; the others are two shifts.
[[gnu::always_inline]] inline __m128i rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
[[gnu::always_inline]] inline __m128i rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
[[gnu::always_inline]] inline __m128i rotr12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
[[gnu::always_inline]] inline __m128i rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

[[gnu::always_inline]] inline void g(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx,
                                     __m128i my) {
  a = add(add(a, b), mx);
  d = rotr16(xor128(d, a));
  c = add(c, d);
  b = rotr12(xor128(b, c));
  a = add(add(a, b), my);
  d = rotr8(xor128(d, a));
  c = add(c, d);
  b = rotr7(xor128(b, c));
}

[[gnu::always_inline]] inline void round(__m128i v[16], const __m128i m[16],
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

// Message word j of block `block` of all four inputs into m[j], lane i from input i.
[[gnu::always_inline]] inline void load_message(const std::uint8_t* input, std::size_t stride,
                                                std::size_t block, __m128i m[16]) {
  const std::uint8_t* base = input + block * BLAKE3_BLOCK_LEN;
  for (std::size_t quarter = 0; quarter < 4; ++quarter) {
    __m128i* words = m + 4 * quarter;
    for (std::size_t i = 0; i < DEGREE; ++i) {
      words[i] =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i * stride + 16 * quarter));
    }
    transpose(words[0], words[1], words[2], words[3]);
  }
}

void hash4(const HashManyJob& job, std::size_t first) {
  const std::size_t stride = job.blocks * BLAKE3_BLOCK_LEN;
  const std::uint8_t* input = job.input + first * stride;

  std::uint32_t counter_low[DEGREE];
  std::uint32_t counter_high[DEGREE];
  split_counters(job, first, DEGREE, counter_low, counter_high);
  const __m128i counter_low_v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_low));
  const __m128i counter_high_v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_high));

  __m128i h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = _mm_set1_epi32(static_cast<int>(job.key[i]));
  }
  // State words 8..14 are the same for every block; word 15, the flags, is set per block.
  const __m128i state_tail[7] = {_mm_set1_epi32(static_cast<int>(BLAKE3_IV[0])),
                                 _mm_set1_epi32(static_cast<int>(BLAKE3_IV[1])),
                                 _mm_set1_epi32(static_cast<int>(BLAKE3_IV[2])),
                                 _mm_set1_epi32(static_cast<int>(BLAKE3_IV[3])),
                                 counter_low_v,
                                 counter_high_v,
                                 _mm_set1_epi32(static_cast<int>(BLAKE3_BLOCK_LEN))};
  for (std::size_t block = 0; block < job.blocks; ++block) {
    __m128i m[16];
    load_message(input, stride, block, m);
    __m128i v[16];
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
    }
    for (int i = 0; i < 7; ++i) {
      v[8 + i] = state_tail[i];
    }
    v[15] = _mm_set1_epi32(block_flags(job, block));
#pragma GCC unroll 7
    for (const auto& schedule : MESSAGE_SCHEDULE.word) {
      round(v, m, schedule);
    }
    for (int i = 0; i < 8; ++i) {
      h[i] = xor128(v[i], v[i + 8]);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input.
  transpose(h[0], h[1], h[2], h[3]);
  transpose(h[4], h[5], h[6], h[7]);
  std::uint8_t* out = job.out + first * BLAKE3_CV_LEN;
  for (std::size_t i = 0; i < DEGREE; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * BLAKE3_CV_LEN), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * BLAKE3_CV_LEN + 16), h[4 + i]);
  }
}

} // namespace

void hash_many_sse41(const HashManyJob& job) {
  std::size_t done = 0;
  for (; job.count - done >= DEGREE; done += DEGREE) {
    hash4(job, done);
  }
  if (done < job.count) {
    hash_many_portable(skip_inputs(job, done));
  }
}

} // namespace quorvel::crypto::detail

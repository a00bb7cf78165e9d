// Sixteen BLAKE3 inputs at once with AVX-512, laid out as in the SSE4.1 form with sixteen lanes
// per vector. AVX-512 rotates 32-bit lanes in one instruction, so every rotation of G is one
// step. Built with -mavx512f and called only where the CPU has it.

#include "blake3_compress.h"

// g++ 12 takes the deliberately undefined pass-through operand inside the 512-bit unpack
// intrinsics for an uninitialized read; nothing here reads an uninitialized value.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

constexpr std::size_t DEGREE = 16;

[[gnu::always_inline]] inline void g(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i mx,
                                     __m512i my) {
  a = _mm512_add_epi32(_mm512_add_epi32(a, b), mx);
  d = _mm512_ror_epi32(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d);
  b = _mm512_ror_epi32(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(_mm512_add_epi32(a, b), my);
  d = _mm512_ror_epi32(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d);
  b = _mm512_ror_epi32(_mm512_xor_si512(b, c), 7);
}

[[gnu::always_inline]] inline void round(__m512i v[16], const __m512i m[16],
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

// Rows r[0..15] become columns: afterwards r[j] holds word j of each of the sixteen rows.
// First each group of four rows is transposed within the 128-bit quarters, so that quarter q
// of b[4 * g + k] holds word 4q + k of rows 4g..4g+3; then, for each k, the four quarters of
// the four groups are transposed as whole 128-bit pieces.
[[gnu::always_inline]] inline void transpose(__m512i r[16]) {
  __m512i b[16];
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

// Message word j of block `block` of all sixteen inputs into m[j], lane i from input i.
[[gnu::always_inline]] inline void load_message(const std::uint8_t* input, std::size_t stride,
                                                std::size_t block, __m512i m[16]) {
  const std::uint8_t* base = input + block * BLAKE3_BLOCK_LEN;
  for (std::size_t i = 0; i < DEGREE; ++i) {
    m[i] = _mm512_loadu_si512(base + i * stride);
    // Past the end of an input the address is only a hint; a prefetch never faults.
    _mm_prefetch(reinterpret_cast<const char*>(base + i * stride + BLAKE3_PREFETCH_AHEAD),
                 _MM_HINT_T0);
  }
  transpose(m);
}

void hash16(const HashManyJob& job, std::size_t first) {
  const std::size_t stride = job.blocks * BLAKE3_BLOCK_LEN;
  const std::uint8_t* input = job.input + first * stride;

  std::uint32_t counter_low[DEGREE];
  std::uint32_t counter_high[DEGREE];
  split_counters(job, first, DEGREE, counter_low, counter_high);

  __m512i h[8];
  for (int i = 0; i < 8; ++i) {
    h[i] = _mm512_set1_epi32(static_cast<int>(job.key[i]));
  }
  // State words 8..14 are the same for every block; word 15, the flags, is set per block.
  const __m512i state_tail[7] = {_mm512_set1_epi32(static_cast<int>(BLAKE3_IV[0])),
                                 _mm512_set1_epi32(static_cast<int>(BLAKE3_IV[1])),
                                 _mm512_set1_epi32(static_cast<int>(BLAKE3_IV[2])),
                                 _mm512_set1_epi32(static_cast<int>(BLAKE3_IV[3])),
                                 _mm512_loadu_si512(counter_low),
                                 _mm512_loadu_si512(counter_high),
                                 _mm512_set1_epi32(static_cast<int>(BLAKE3_BLOCK_LEN))};
  for (std::size_t block = 0; block < job.blocks; ++block) {
    __m512i m[16];
    load_message(input, stride, block, m);
    __m512i v[16];
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
    }
    for (int i = 0; i < 7; ++i) {
      v[8 + i] = state_tail[i];
    }
    v[15] = _mm512_set1_epi32(block_flags(job, block));
#pragma GCC unroll 7
    for (const auto& schedule : MESSAGE_SCHEDULE.word) {
      round(v, m, schedule);
    }
    for (int i = 0; i < 8; ++i) {
      h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }
  }

  // Back from words-across-inputs to one 32-byte chaining value per input: the eight state
  // words padded to sixteen rows, transposed, and the first half of each row kept.
  __m512i rows[16];
  for (int i = 0; i < 8; ++i) {
    rows[i] = h[i];
    rows[8 + i] = _mm512_setzero_si512();
  }
  transpose(rows);
  std::uint8_t* out = job.out + first * BLAKE3_CV_LEN;
  for (std::size_t i = 0; i < DEGREE; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * BLAKE3_CV_LEN),
                        _mm512_castsi512_si256(rows[i]));
  }
}

} // namespace

void hash_many_avx512(const HashManyJob& job) {
  std::size_t done = 0;
  for (; job.count - done >= DEGREE; done += DEGREE) {
    hash16(job, done);
  }
  if (done < job.count) {
    hash_many_avx2(skip_inputs(job, done));
  }
}

} // namespace quorvel::crypto::detail

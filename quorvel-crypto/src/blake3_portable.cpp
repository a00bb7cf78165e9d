// The BLAKE3 compression function in plain C++, one state at a time: the reference the SIMD
// forms are tested against, and what runs single blocks and the tails of batches.

#include "blake3_compress.h"
#include "little_endian.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

// The portable loop and split_counters both number inputs through this, so the portable and SIMD
// forms agree: with job.counter 5, input 3 gets 8 under PerInput and 5 under None.
std::uint64_t input_counter(const HashManyJob& job, std::size_t i) {
  return job.counter + (job.counter_step == CounterStep::PerInput ? i : 0);
}

// Must stay step for step what blake3_g does in the SIMD header, or the backends would give
// different hashes. The additions are unsigned and wrap modulo 2^32.
[[gnu::always_inline]] inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t mx,
                                     std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Seven rounds over the 16-word state; the first eight words of the result, xor-ed with the
// last eight, are the new chaining value.
void compress(const std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
              std::uint32_t out[16]) {
  // A local state, so that the compiler can keep it in registers.
  std::uint32_t v[16];
  std::uint32_t m[16];
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = load_le<std::uint32_t>(block + 4 * i);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] = cv[i];
  }
  for (int i = 0; i < 4; ++i) {
    v[8 + i] = BLAKE3_IV[i];
  }
  // Low half first: counter 0x100000002 puts 2 in v[12] and 1 in v[13].
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
#pragma GCC unroll 7
  for (const auto& s : MESSAGE_SCHEDULE.word) {
    // These four calls mix the columns of the 4x4 state and touch disjoint words. The four after
    // them mix the diagonals and read the results, so the two halves cannot be swapped.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // The raw state goes out without the closing xor, because compress_in_place needs only the lower
  // half of it and compress_xof needs both.
  for (int i = 0; i < 16; ++i) {
    out[i] = v[i];
  }
}

} // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) {
    cv[i] = v[i] ^ v[i + 8];
  }
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                  std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                  std::uint8_t out[BLAKE3_BLOCK_LEN]) {
  std::uint32_t v[16];
  compress(cv, block, block_len, counter, flags, v);
  for (std::size_t i = 0; i < 8; ++i) {
    store_le<std::uint32_t>(out + 4 * i, v[i] ^ v[i + 8]);
    // The upper half is xor-ed with the input chaining value, which is still read while `out` is
    // being written, so the two must not overlap.
    store_le<std::uint32_t>(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Inputs are independent: each starts again from the key and keeps one counter for all its blocks.
// With 16 blocks the stride is 1024, so input 2 is read at byte 2048 and written at byte 64 of
// `out`.
void hash_many_portable(const HashManyJob& job) {
  const std::size_t stride = job.blocks * BLAKE3_BLOCK_LEN;
  for (std::size_t i = 0; i < job.count; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) {
      cv[w] = job.key[w];
    }
    const std::uint64_t counter = input_counter(job, i);
    const std::uint8_t* input = job.input + i * stride;
    for (std::size_t b = 0; b < job.blocks; ++b) {
      compress_in_place(cv, input + b * BLAKE3_BLOCK_LEN, BLAKE3_BLOCK_LEN, counter,
                        block_flags(job, b));
    }
    for (std::size_t w = 0; w < 8; ++w) {
      store_le<std::uint32_t>(job.out + i * BLAKE3_CV_LEN + 4 * w, cv[w]);
    }
  }
}

// `done` must not exceed job.count, or the count wraps. After 4 of 7 chunks starting at counter
// 10, the rest has count 3, counter 14, input 4096 bytes on and out 128 bytes on.
HashManyJob skip_inputs(const HashManyJob& job, std::size_t done) {
  HashManyJob rest = job;
  rest.input += done * job.blocks * BLAKE3_BLOCK_LEN;
  rest.count -= done;
  if (job.counter_step == CounterStep::PerInput) {
    rest.counter += done;
  }
  rest.out += done * BLAKE3_CV_LEN;
  return rest;
}

std::uint8_t block_flags(const HashManyJob& job, std::size_t block) {
  std::uint8_t flags = job.flags;
  if (block == 0) {
    flags |= job.flags_start;
  }
  // Not an else: the only block of a one-block input is both first and last and takes both flags.
  if (block + 1 == job.blocks) {
    flags |= job.flags_end;
  }
  return flags;
}

void split_counters(const HashManyJob& job, std::size_t first, std::size_t count,
                    std::uint32_t* low, std::uint32_t* high) {
  for (std::size_t i = 0; i < count; ++i) {
    // Adding in 64 bits before the split carries into the high word: from 0xFFFFFFFF the next lane
    // gets low 0 and high 1.
    const std::uint64_t counter = input_counter(job, first + i);
    low[i] = static_cast<std::uint32_t>(counter);
    high[i] = static_cast<std::uint32_t>(counter >> 32);
  }
}

} // namespace quorvel::crypto::detail

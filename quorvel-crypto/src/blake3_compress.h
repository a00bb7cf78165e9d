#pragma once
// The BLAKE3 compression function and its batched form, shared by the portable and the SIMD
// files.
//
// This header stays free of standard-library templates and of inline functions that could be
// emitted (the one below runs only at compile time): the SIMD files are compiled for wider
// instruction sets, and an inline function instantiated there could be the copy the linker
// keeps for callers on CPUs without those instructions.

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {

inline constexpr std::size_t BLAKE3_BLOCK_LEN = 64;
inline constexpr std::size_t BLAKE3_CHUNK_LEN = 1024;
inline constexpr std::size_t BLAKE3_BLOCKS_PER_CHUNK = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;
// A chaining value: the first eight state words of a compression, little-endian.
inline constexpr std::size_t BLAKE3_CV_LEN = 32;
inline constexpr int BLAKE3_ROUNDS = 7;
// How far ahead of the block being compressed the wide forms fetch each input into the cache:
// their 8 or 16 inputs are as many short streams, too many and too short for the hardware
// prefetcher to follow when they come from memory.
inline constexpr std::size_t BLAKE3_PREFETCH_AHEAD = 4 * BLAKE3_BLOCK_LEN;

// Domain flags, or-ed into the last state word of a compression.
inline constexpr std::uint8_t CHUNK_START = 1 << 0;
inline constexpr std::uint8_t CHUNK_END = 1 << 1;
inline constexpr std::uint8_t PARENT = 1 << 2;
inline constexpr std::uint8_t ROOT = 1 << 3;
inline constexpr std::uint8_t KEYED_HASH = 1 << 4;
inline constexpr std::uint8_t DERIVE_KEY_CONTEXT = 1 << 5;
inline constexpr std::uint8_t DERIVE_KEY_MATERIAL = 1 << 6;

// The key of plain hashing, and the constants in state words 8..11 of every compression.
inline constexpr std::uint32_t BLAKE3_IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word each round feeds to each G input: round r + 1 reads the words of round r
// through the fixed permutation, written out here so that no round has to move words.
struct MessageSchedule {
  std::uint8_t word[BLAKE3_ROUNDS][16];
};

consteval MessageSchedule make_message_schedule() {
  constexpr std::uint8_t PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  MessageSchedule schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    schedule.word[0][i] = i;
  }
  for (int round = 1; round < BLAKE3_ROUNDS; ++round) {
    for (int i = 0; i < 16; ++i) {
      schedule.word[round][i] = schedule.word[round - 1][PERMUTATION[i]];
    }
  }
  return schedule;
}

inline constexpr MessageSchedule MESSAGE_SCHEDULE = make_message_schedule();

// Whether the block counter moves on from one input of a batch to the next: chunks count
// their position in the stream, parent nodes always use counter 0.
enum class CounterStep { PerInput, None };

// A batch of equally long inputs, each hashed from `key` into one chaining value. Input i is
// `blocks` whole blocks at `input + i * blocks * BLAKE3_BLOCK_LEN`; its chaining value goes to
// `out + i * BLAKE3_CV_LEN`. `out` must not overlap `input`.
struct HashManyJob {
  const std::uint8_t* input;
  std::size_t count;
  std::size_t blocks;
  const std::uint32_t* key; // eight words
  std::uint64_t counter;    // of input 0
  CounterStep counter_step;
  std::uint8_t flags;       // on every block
  std::uint8_t flags_start; // added on the first block of each input
  std::uint8_t flags_end;   // added on the last block of each input
  std::uint8_t* out;
};

// Compresses one block of `block_len` bytes (the rest of `block` zero) into `cv`.
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);

// The full 64-byte output of one compression: one block of extended output.
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                  std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                  std::uint8_t out[BLAKE3_BLOCK_LEN]);

// One batch on each instruction set. The SIMD forms take groups of 4 (SSE4.1), 8 (AVX2) or 16
// (AVX-512) inputs at a time and hand what is left to the next narrower form, so each must
// only run where its own instructions and all narrower ones exist.
void hash_many_portable(const HashManyJob& job);
void hash_many_sse41(const HashManyJob& job);
void hash_many_avx2(const HashManyJob& job);
void hash_many_avx512(const HashManyJob& job);

// The part of `job` after its first `done` inputs.
HashManyJob skip_inputs(const HashManyJob& job, std::size_t done);

// The flags of block `block` of each input of `job`.
std::uint8_t block_flags(const HashManyJob& job, std::size_t block);

// The block counters of inputs first .. first + count - 1 of `job`, low and high words apart,
// as the SIMD forms load them into lanes.
void split_counters(const HashManyJob& job, std::size_t first, std::size_t count,
                    std::uint32_t* low, std::uint32_t* high);

} // namespace quorvel::crypto::detail

#pragma once
// The batched BLAKE3 compression, written once over a vector of 32-bit lanes: vector i holds
// state word i of DEGREE inputs, so a round is the portable round with every word widened to
// DEGREE lanes. Each SIMD file supplies the operations of its instruction set and
// instantiates `blake3_hash_many_on` with them.
//
// This header holds only templates: each set of operations is a type of one SIMD file's own
// (in its anonymous namespace), so every instantiation is built for that file's instructions
// alone and no copy of it can reach a caller on a CPU without them.
//
// `Ops` provides:
//   Vector                           the vector type, DEGREE lanes of 32 bits
//   DEGREE                           inputs per group
//   splat(std::uint32_t)             the same word in every lane
//   load_words(const std::uint32_t*) DEGREE words, one per lane
//   add(a, b), xor_of(a, b)          lane-wise
//   rotr16, rotr12, rotr8, rotr7     lane-wise right rotations
//   load_message(base, stride, m)    m[j] = word j of the block at base + i * stride, lane i
//   store_chaining_values(h, out)    the 32 bytes of h[0..7] of lane i at out + 32 * i
//
// Every loop over the state's or the message's vectors, here and in the SIMD files, is
// unrolled at every optimisation level: only then are the arrays of vectors kept in registers.
// At -O2, the default build's level, the compiler leaves those loops rolled (and turns the
// copies into memcpy), and each block's state goes through the stack.

#include "blake3_compress.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {

template <class Ops, class Vector>
[[gnu::always_inline]] inline void blake3_g(Vector& a, Vector& b, Vector& c, Vector& d, Vector mx,
                                            Vector my) {
  a = Ops::add(Ops::add(a, b), mx);
  d = Ops::rotr16(Ops::xor_of(d, a));
  c = Ops::add(c, d);
  b = Ops::rotr12(Ops::xor_of(b, c));
  a = Ops::add(Ops::add(a, b), my);
  d = Ops::rotr8(Ops::xor_of(d, a));
  c = Ops::add(c, d);
  b = Ops::rotr7(Ops::xor_of(b, c));
}

template <class Ops, class Vector>
[[gnu::always_inline]] inline void blake3_round(Vector v[16], const Vector m[16],
                                                const std::uint8_t s[16]) {
  blake3_g<Ops>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  blake3_g<Ops>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  blake3_g<Ops>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  blake3_g<Ops>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  blake3_g<Ops>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  blake3_g<Ops>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  blake3_g<Ops>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  blake3_g<Ops>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Inputs first .. first + DEGREE - 1 of `job`.
template <class Ops> void blake3_hash_group(const HashManyJob& job, std::size_t first) {
  using Vector = typename Ops::Vector;
  const std::size_t stride = job.blocks * BLAKE3_BLOCK_LEN;
  const std::uint8_t* input = job.input + first * stride;

  std::uint32_t counter_low[Ops::DEGREE];
  std::uint32_t counter_high[Ops::DEGREE];
  split_counters(job, first, Ops::DEGREE, counter_low, counter_high);

  Vector h[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    h[i] = Ops::splat(job.key[i]);
  }
  // State words 8..14 are the same for every block; word 15, the flags, is set per block.
  const Vector state_tail[7] = {Ops::splat(BLAKE3_IV[0]),     Ops::splat(BLAKE3_IV[1]),
                                Ops::splat(BLAKE3_IV[2]),     Ops::splat(BLAKE3_IV[3]),
                                Ops::load_words(counter_low), Ops::load_words(counter_high),
                                Ops::splat(BLAKE3_BLOCK_LEN)};
  for (std::size_t block = 0; block < job.blocks; ++block) {
    Vector m[16];
    Ops::load_message(input + block * BLAKE3_BLOCK_LEN, stride, m);
    Vector v[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
    }
#pragma GCC unroll 7
    for (int i = 0; i < 7; ++i) {
      v[8 + i] = state_tail[i];
    }
    v[15] = Ops::splat(block_flags(job, block));
#pragma GCC unroll 7
    for (const auto& schedule : MESSAGE_SCHEDULE.word) {
      blake3_round<Ops>(v, m, schedule);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      h[i] = Ops::xor_of(v[i], v[i + 8]);
    }
  }
  Ops::store_chaining_values(h, job.out + first * BLAKE3_CV_LEN);
}

// `job` in groups of DEGREE inputs, what is left on the next narrower form.
template <class Ops>
void blake3_hash_many_on(const HashManyJob& job, void (*narrower)(const HashManyJob&)) {
  std::size_t done = 0;
  for (; job.count - done >= Ops::DEGREE; done += Ops::DEGREE) {
    blake3_hash_group<Ops>(job, done);
  }
  if (done < job.count) {
    narrower(skip_inputs(job, done));
  }
}

} // namespace quorvel::crypto::detail

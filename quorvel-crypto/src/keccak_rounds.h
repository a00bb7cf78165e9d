#pragma once
// The rounds of Keccak-f[1600] over any lane type: one 64-bit word for a single state, or a
// vector of words for several states side by side. Shared by the scalar permutation and the
// SIMD ones, which therefore cannot differ.
//
// This header stays free of the standard library and of non-template inline functions, like
// the BLAKE3 one: it is also compiled for wider instruction sets, and each lane type is
// instantiated in one file only, so no copy built for AVX2 can reach other callers.

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {

inline constexpr std::size_t KECCAK_ROUNDS = 24;

inline constexpr std::uint64_t KECCAK_ROUND_CONSTANTS[KECCAK_ROUNDS] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// x rotated left by n (0 < n < 64) in every 64-bit word of the lane.
template <class Lane> [[gnu::always_inline]] inline Lane rotl_lane(Lane x, int n) {
  return (x << n) | (x >> (64 - n));
}

// Keccak-f[1600] in place on 25 lanes; lane x + 5y holds the state bits at column x, row y.
template <class Lane> [[gnu::always_inline]] inline void keccak_permute(Lane* state) {
  // Each lane lives in its own variable, a<x><y>, so that the rounds run in registers. Two
  // rounds per pass ping-pong between the a and e lanes; each output row is finished before
  // the next is started, which keeps only five rotated lanes (b) alive at a time, and the
  // column parities (c) of the next round are gathered as its lanes are written.
  Lane a00 = state[0];
  Lane a10 = state[1];
  Lane a20 = state[2];
  Lane a30 = state[3];
  Lane a40 = state[4];
  Lane a01 = state[5];
  Lane a11 = state[6];
  Lane a21 = state[7];
  Lane a31 = state[8];
  Lane a41 = state[9];
  Lane a02 = state[10];
  Lane a12 = state[11];
  Lane a22 = state[12];
  Lane a32 = state[13];
  Lane a42 = state[14];
  Lane a03 = state[15];
  Lane a13 = state[16];
  Lane a23 = state[17];
  Lane a33 = state[18];
  Lane a43 = state[19];
  Lane a04 = state[20];
  Lane a14 = state[21];
  Lane a24 = state[22];
  Lane a34 = state[23];
  Lane a44 = state[24];
  Lane e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23,
      e33, e43, e04, e14, e24, e34, e44;
  Lane c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04, c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14,
       c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24, c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34,
       c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
  Lane d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (std::size_t round = 0; round < KECCAK_ROUNDS; round += 2) {
    d0 = c4 ^ rotl_lane(c1, 1);
    d1 = c0 ^ rotl_lane(c2, 1);
    d2 = c1 ^ rotl_lane(c3, 1);
    d3 = c2 ^ rotl_lane(c4, 1);
    d4 = c3 ^ rotl_lane(c0, 1);
    b0 = a00 ^ d0;
    b1 = rotl_lane(a11 ^ d1, 44);
    b2 = rotl_lane(a22 ^ d2, 43);
    b3 = rotl_lane(a33 ^ d3, 21);
    b4 = rotl_lane(a44 ^ d4, 14);
    e00 = b0 ^ (~b1 & b2) ^ KECCAK_ROUND_CONSTANTS[round];
    e10 = b1 ^ (~b2 & b3);
    e20 = b2 ^ (~b3 & b4);
    e30 = b3 ^ (~b4 & b0);
    e40 = b4 ^ (~b0 & b1);
    c0 = e00;
    c1 = e10;
    c2 = e20;
    c3 = e30;
    c4 = e40;
    b0 = rotl_lane(a30 ^ d3, 28);
    b1 = rotl_lane(a41 ^ d4, 20);
    b2 = rotl_lane(a02 ^ d0, 3);
    b3 = rotl_lane(a13 ^ d1, 45);
    b4 = rotl_lane(a24 ^ d2, 61);
    e01 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e21 = b2 ^ (~b3 & b4);
    e31 = b3 ^ (~b4 & b0);
    e41 = b4 ^ (~b0 & b1);
    c0 ^= e01;
    c1 ^= e11;
    c2 ^= e21;
    c3 ^= e31;
    c4 ^= e41;
    b0 = rotl_lane(a10 ^ d1, 1);
    b1 = rotl_lane(a21 ^ d2, 6);
    b2 = rotl_lane(a32 ^ d3, 25);
    b3 = rotl_lane(a43 ^ d4, 8);
    b4 = rotl_lane(a04 ^ d0, 18);
    e02 = b0 ^ (~b1 & b2);
    e12 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e32 = b3 ^ (~b4 & b0);
    e42 = b4 ^ (~b0 & b1);
    c0 ^= e02;
    c1 ^= e12;
    c2 ^= e22;
    c3 ^= e32;
    c4 ^= e42;
    b0 = rotl_lane(a40 ^ d4, 27);
    b1 = rotl_lane(a01 ^ d0, 36);
    b2 = rotl_lane(a12 ^ d1, 10);
    b3 = rotl_lane(a23 ^ d2, 15);
    b4 = rotl_lane(a34 ^ d3, 56);
    e03 = b0 ^ (~b1 & b2);
    e13 = b1 ^ (~b2 & b3);
    e23 = b2 ^ (~b3 & b4);
    e33 = b3 ^ (~b4 & b0);
    e43 = b4 ^ (~b0 & b1);
    c0 ^= e03;
    c1 ^= e13;
    c2 ^= e23;
    c3 ^= e33;
    c4 ^= e43;
    b0 = rotl_lane(a20 ^ d2, 62);
    b1 = rotl_lane(a31 ^ d3, 55);
    b2 = rotl_lane(a42 ^ d4, 39);
    b3 = rotl_lane(a03 ^ d0, 41);
    b4 = rotl_lane(a14 ^ d1, 2);
    e04 = b0 ^ (~b1 & b2);
    e14 = b1 ^ (~b2 & b3);
    e24 = b2 ^ (~b3 & b4);
    e34 = b3 ^ (~b4 & b0);
    e44 = b4 ^ (~b0 & b1);
    c0 ^= e04;
    c1 ^= e14;
    c2 ^= e24;
    c3 ^= e34;
    c4 ^= e44;
    d0 = c4 ^ rotl_lane(c1, 1);
    d1 = c0 ^ rotl_lane(c2, 1);
    d2 = c1 ^ rotl_lane(c3, 1);
    d3 = c2 ^ rotl_lane(c4, 1);
    d4 = c3 ^ rotl_lane(c0, 1);
    b0 = e00 ^ d0;
    b1 = rotl_lane(e11 ^ d1, 44);
    b2 = rotl_lane(e22 ^ d2, 43);
    b3 = rotl_lane(e33 ^ d3, 21);
    b4 = rotl_lane(e44 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2) ^ KECCAK_ROUND_CONSTANTS[round + 1];
    a10 = b1 ^ (~b2 & b3);
    a20 = b2 ^ (~b3 & b4);
    a30 = b3 ^ (~b4 & b0);
    a40 = b4 ^ (~b0 & b1);
    c0 = a00;
    c1 = a10;
    c2 = a20;
    c3 = a30;
    c4 = a40;
    b0 = rotl_lane(e30 ^ d3, 28);
    b1 = rotl_lane(e41 ^ d4, 20);
    b2 = rotl_lane(e02 ^ d0, 3);
    b3 = rotl_lane(e13 ^ d1, 45);
    b4 = rotl_lane(e24 ^ d2, 61);
    a01 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a21 = b2 ^ (~b3 & b4);
    a31 = b3 ^ (~b4 & b0);
    a41 = b4 ^ (~b0 & b1);
    c0 ^= a01;
    c1 ^= a11;
    c2 ^= a21;
    c3 ^= a31;
    c4 ^= a41;
    b0 = rotl_lane(e10 ^ d1, 1);
    b1 = rotl_lane(e21 ^ d2, 6);
    b2 = rotl_lane(e32 ^ d3, 25);
    b3 = rotl_lane(e43 ^ d4, 8);
    b4 = rotl_lane(e04 ^ d0, 18);
    a02 = b0 ^ (~b1 & b2);
    a12 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a32 = b3 ^ (~b4 & b0);
    a42 = b4 ^ (~b0 & b1);
    c0 ^= a02;
    c1 ^= a12;
    c2 ^= a22;
    c3 ^= a32;
    c4 ^= a42;
    b0 = rotl_lane(e40 ^ d4, 27);
    b1 = rotl_lane(e01 ^ d0, 36);
    b2 = rotl_lane(e12 ^ d1, 10);
    b3 = rotl_lane(e23 ^ d2, 15);
    b4 = rotl_lane(e34 ^ d3, 56);
    a03 = b0 ^ (~b1 & b2);
    a13 = b1 ^ (~b2 & b3);
    a23 = b2 ^ (~b3 & b4);
    a33 = b3 ^ (~b4 & b0);
    a43 = b4 ^ (~b0 & b1);
    c0 ^= a03;
    c1 ^= a13;
    c2 ^= a23;
    c3 ^= a33;
    c4 ^= a43;
    b0 = rotl_lane(e20 ^ d2, 62);
    b1 = rotl_lane(e31 ^ d3, 55);
    b2 = rotl_lane(e42 ^ d4, 39);
    b3 = rotl_lane(e03 ^ d0, 41);
    b4 = rotl_lane(e14 ^ d1, 2);
    a04 = b0 ^ (~b1 & b2);
    a14 = b1 ^ (~b2 & b3);
    a24 = b2 ^ (~b3 & b4);
    a34 = b3 ^ (~b4 & b0);
    a44 = b4 ^ (~b0 & b1);
    c0 ^= a04;
    c1 ^= a14;
    c2 ^= a24;
    c3 ^= a34;
    c4 ^= a44;
  }
  state[0] = a00;
  state[1] = a10;
  state[2] = a20;
  state[3] = a30;
  state[4] = a40;
  state[5] = a01;
  state[6] = a11;
  state[7] = a21;
  state[8] = a31;
  state[9] = a41;
  state[10] = a02;
  state[11] = a12;
  state[12] = a22;
  state[13] = a32;
  state[14] = a42;
  state[15] = a03;
  state[16] = a13;
  state[17] = a23;
  state[18] = a33;
  state[19] = a43;
  state[20] = a04;
  state[21] = a14;
  state[22] = a24;
  state[23] = a34;
  state[24] = a44;
}

} // namespace quorvel::crypto::detail

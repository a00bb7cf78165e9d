#include "quorvel/crypto/sha3.h"

#include "quorvel/crypto/secret.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace quorvel::crypto {

namespace detail {

namespace {

constexpr std::array<std::uint64_t, 24> ROUND_CONSTANTS = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Lanes are little-endian; on a little-endian host these compile to plain moves.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof(value));
  } else {
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | p[i];
    }
  }
  return value;
}

void store_le64(std::uint8_t* p, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof(value));
  } else {
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
}

// state bytes [position, position + bytes.size()) ^= bytes, whole lanes at a time where the
// position allows.
void xor_into_lanes(std::array<std::uint64_t, 25>& state, std::size_t position,
                    base::ByteView bytes) {
  std::size_t i = 0;
  for (; i < bytes.size() && (position + i) % 8 != 0; ++i) {
    state[(position + i) / 8] ^= std::uint64_t{bytes[i]} << (8 * ((position + i) % 8));
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    state[(position + i) / 8] ^= load_le64(bytes.data() + i);
  }
  for (; i < bytes.size(); ++i) {
    state[(position + i) / 8] ^= std::uint64_t{bytes[i]} << (8 * ((position + i) % 8));
  }
}

// out = state bytes [position, position + out.size()).
void copy_from_lanes(const std::array<std::uint64_t, 25>& state, std::size_t position,
                     std::span<std::uint8_t> out) {
  std::size_t i = 0;
  const auto byte_at = [&state](std::size_t at) {
    return static_cast<std::uint8_t>(state[at / 8] >> (8 * (at % 8)));
  };
  for (; i < out.size() && (position + i) % 8 != 0; ++i) {
    out[i] = byte_at(position + i);
  }
  for (; i + 8 <= out.size(); i += 8) {
    store_le64(out.data() + i, state[(position + i) / 8]);
  }
  for (; i < out.size(); ++i) {
    out[i] = byte_at(position + i);
  }
}

} // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) {
  // Each lane lives in its own variable, a<x><y>, so that the rounds run in registers. Two
  // rounds per pass ping-pong between the a and e lanes; each output row is finished before
  // the next is started, which keeps only five rotated lanes (b) alive at a time, and the
  // column parities (c) of the next round are gathered as its lanes are written.
  std::uint64_t a00 = state[0];
  std::uint64_t a10 = state[1];
  std::uint64_t a20 = state[2];
  std::uint64_t a30 = state[3];
  std::uint64_t a40 = state[4];
  std::uint64_t a01 = state[5];
  std::uint64_t a11 = state[6];
  std::uint64_t a21 = state[7];
  std::uint64_t a31 = state[8];
  std::uint64_t a41 = state[9];
  std::uint64_t a02 = state[10];
  std::uint64_t a12 = state[11];
  std::uint64_t a22 = state[12];
  std::uint64_t a32 = state[13];
  std::uint64_t a42 = state[14];
  std::uint64_t a03 = state[15];
  std::uint64_t a13 = state[16];
  std::uint64_t a23 = state[17];
  std::uint64_t a33 = state[18];
  std::uint64_t a43 = state[19];
  std::uint64_t a04 = state[20];
  std::uint64_t a14 = state[21];
  std::uint64_t a24 = state[22];
  std::uint64_t a34 = state[23];
  std::uint64_t a44 = state[24];
  std::uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13,
      e23, e33, e43, e04, e14, e24, e34, e44;
  std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04, c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14,
                c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24, c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34,
                c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
  std::uint64_t d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (std::size_t round = 0; round < ROUND_CONSTANTS.size(); round += 2) {
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = a00 ^ d0;
    b1 = std::rotl(a11 ^ d1, 44);
    b2 = std::rotl(a22 ^ d2, 43);
    b3 = std::rotl(a33 ^ d3, 21);
    b4 = std::rotl(a44 ^ d4, 14);
    e00 = b0 ^ (~b1 & b2) ^ ROUND_CONSTANTS[round];
    e10 = b1 ^ (~b2 & b3);
    e20 = b2 ^ (~b3 & b4);
    e30 = b3 ^ (~b4 & b0);
    e40 = b4 ^ (~b0 & b1);
    c0 = e00;
    c1 = e10;
    c2 = e20;
    c3 = e30;
    c4 = e40;
    b0 = std::rotl(a30 ^ d3, 28);
    b1 = std::rotl(a41 ^ d4, 20);
    b2 = std::rotl(a02 ^ d0, 3);
    b3 = std::rotl(a13 ^ d1, 45);
    b4 = std::rotl(a24 ^ d2, 61);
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
    b0 = std::rotl(a10 ^ d1, 1);
    b1 = std::rotl(a21 ^ d2, 6);
    b2 = std::rotl(a32 ^ d3, 25);
    b3 = std::rotl(a43 ^ d4, 8);
    b4 = std::rotl(a04 ^ d0, 18);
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
    b0 = std::rotl(a40 ^ d4, 27);
    b1 = std::rotl(a01 ^ d0, 36);
    b2 = std::rotl(a12 ^ d1, 10);
    b3 = std::rotl(a23 ^ d2, 15);
    b4 = std::rotl(a34 ^ d3, 56);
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
    b0 = std::rotl(a20 ^ d2, 62);
    b1 = std::rotl(a31 ^ d3, 55);
    b2 = std::rotl(a42 ^ d4, 39);
    b3 = std::rotl(a03 ^ d0, 41);
    b4 = std::rotl(a14 ^ d1, 2);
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
    d0 = c4 ^ std::rotl(c1, 1);
    d1 = c0 ^ std::rotl(c2, 1);
    d2 = c1 ^ std::rotl(c3, 1);
    d3 = c2 ^ std::rotl(c4, 1);
    d4 = c3 ^ std::rotl(c0, 1);
    b0 = e00 ^ d0;
    b1 = std::rotl(e11 ^ d1, 44);
    b2 = std::rotl(e22 ^ d2, 43);
    b3 = std::rotl(e33 ^ d3, 21);
    b4 = std::rotl(e44 ^ d4, 14);
    a00 = b0 ^ (~b1 & b2) ^ ROUND_CONSTANTS[round + 1];
    a10 = b1 ^ (~b2 & b3);
    a20 = b2 ^ (~b3 & b4);
    a30 = b3 ^ (~b4 & b0);
    a40 = b4 ^ (~b0 & b1);
    c0 = a00;
    c1 = a10;
    c2 = a20;
    c3 = a30;
    c4 = a40;
    b0 = std::rotl(e30 ^ d3, 28);
    b1 = std::rotl(e41 ^ d4, 20);
    b2 = std::rotl(e02 ^ d0, 3);
    b3 = std::rotl(e13 ^ d1, 45);
    b4 = std::rotl(e24 ^ d2, 61);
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
    b0 = std::rotl(e10 ^ d1, 1);
    b1 = std::rotl(e21 ^ d2, 6);
    b2 = std::rotl(e32 ^ d3, 25);
    b3 = std::rotl(e43 ^ d4, 8);
    b4 = std::rotl(e04 ^ d0, 18);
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
    b0 = std::rotl(e40 ^ d4, 27);
    b1 = std::rotl(e01 ^ d0, 36);
    b2 = std::rotl(e12 ^ d1, 10);
    b3 = std::rotl(e23 ^ d2, 15);
    b4 = std::rotl(e34 ^ d3, 56);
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
    b0 = std::rotl(e20 ^ d2, 62);
    b1 = std::rotl(e31 ^ d3, 55);
    b2 = std::rotl(e42 ^ d4, 39);
    b3 = std::rotl(e03 ^ d0, 41);
    b4 = std::rotl(e14 ^ d1, 2);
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

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {
  assert(rate > 0 && rate < 200 && rate % 8 == 0 && "a Keccak rate is whole lanes below 200 bytes");
}

KeccakSponge::~KeccakSponge() {
  secure_zero({reinterpret_cast<std::uint8_t*>(state_.data()), sizeof(state_)});
}

void KeccakSponge::absorb(base::ByteView data) {
  assert(!squeezing_ && "absorbing into a sponge that has already been squeezed");
  while (!data.empty()) {
    const std::size_t take = std::min(rate_ - position_, data.size());
    xor_into_lanes(state_, position_, data.first(take));
    position_ += take;
    data = data.subspan(take);
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
  }
}

void KeccakSponge::pad() {
  state_[position_ / 8] ^= std::uint64_t{suffix_} << (8 * (position_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  position_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    pad();
  }
  while (!out.empty()) {
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
    const std::size_t take = std::min(rate_ - position_, out.size());
    copy_from_lanes(state_, position_, out.first(take));
    position_ += take;
    out = out.subspan(take);
  }
}

} // namespace detail

std::array<std::uint8_t, 32> sha3_256(base::ByteView data) {
  detail::KeccakSponge sponge(136, 0x06);
  sponge.absorb(data);
  std::array<std::uint8_t, 32> digest{};
  sponge.squeeze(digest);
  return digest;
}

std::array<std::uint8_t, 64> sha3_512(base::ByteView data) {
  detail::KeccakSponge sponge(72, 0x06);
  sponge.absorb(data);
  std::array<std::uint8_t, 64> digest{};
  sponge.squeeze(digest);
  return digest;
}

} // namespace quorvel::crypto

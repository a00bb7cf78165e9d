/*
 * Computes SipHash of a byte string under a two-word key, in the 1-3 and 2-4 variants. Both share
 * one template, whose parameters set how many rounds follow each 8-byte word and how many finish
 * the hash.
 */
#include "quorvel/crypto/siphash.h"

#include <bit>

namespace quorvel::crypto {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t read_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Going from the last byte down makes the first byte the lowest on any host: 01 02 followed by
  // zeros reads as 0x0201.
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(const SipHashKey& key, base::ByteView input) {
  SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                 key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  auto absorb = [&](std::uint64_t word) {
    state.v3 ^= word;
    for (int i = 0; i < CompressionRounds; ++i) {
      state.round();
    }
    state.v0 ^= word;
  };
  const std::size_t whole = input.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    absorb(read_le64(input.data() + at));
  }
  // The last word holds the remaining bytes and, in its top byte, the input's length.
  std::uint64_t last = static_cast<std::uint64_t>(input.size() & 0xff) << 56;
  // For 11 bytes, whole is 8 and bytes 8 to 10 fill bits 0 to 23, below the length 0x0b in bits 56
  // to 63. At most 7 bytes remain, so they never reach the length.
  for (std::size_t i = whole; i < input.size(); ++i) {
    last |= static_cast<std::uint64_t>(input[i]) << (8 * (i - whole));
  }
  absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < FinalRounds; ++i) {
    state.round();
  }
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

} // namespace

std::uint64_t siphash_1_3(const SipHashKey& key, base::ByteView input) {
  return siphash<1, 3>(key, input);
}

std::uint64_t siphash_2_4(const SipHashKey& key, base::ByteView input) {
  return siphash<2, 4>(key, input);
}

} // namespace quorvel::crypto

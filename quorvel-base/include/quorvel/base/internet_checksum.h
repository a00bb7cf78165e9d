#pragma once
// The Internet checksum: the one's complement of the one's-complement sum of big-endian 16-bit
// words, an odd last byte padded with a zero byte. Everything that builds, rewrites, cuts or
// merges IP packets computes it here, so that all of them agree on it bit for bit.

#include "quorvel/base/bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::base {

// Adds `bytes` to a running sum as 16-bit words. Sums of separate pieces may be added when
// every piece but the last has an even length.
inline std::uint32_t add_words(std::uint32_t sum, ByteView bytes) {
  // The one's-complement sum does not depend on byte order, up to swapping the bytes of the
  // result, so eight bytes at a time are added as two native 32-bit words: packet payloads
  // pass through here byte for byte on the data path.
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t wide = 0;
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, at, sizeof eight);
    wide += (eight & 0xffffffff) + (eight >> 32);
  }
  while (wide >> 16 != 0) {
    wide = (wide & 0xffff) + (wide >> 16);
  }
  std::uint32_t folded = static_cast<std::uint32_t>(wide);
  if constexpr (std::endian::native == std::endian::little) {
    folded = (folded >> 8 | folded << 8) & 0xffff;
  }
  sum += folded;
  for (; left >= 2; at += 2, left -= 2) {
    sum += static_cast<std::uint32_t>(at[0] << 8 | at[1]);
  }
  if (left == 1) {
    sum += static_cast<std::uint32_t>(at[0] << 8);
  }
  // Fold now, so that a long run of pieces cannot overflow.
  return (sum & 0xffff) + (sum >> 16);
}

inline std::uint32_t add_word(std::uint32_t sum, std::uint16_t word) {
  sum += word;
  return (sum & 0xffff) + (sum >> 16);
}

// Two running sums added.
inline std::uint32_t add_sums(std::uint32_t sum, std::uint32_t other) {
  sum += other;
  return (sum & 0xffff) + (sum >> 16);
}

// The sum folded into 16 bits, not complemented: what a checksum field holds while the rest of
// the sum is still to be added (a partial checksum).
inline std::uint16_t fold_sum(std::uint32_t sum) {
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// The complement of the folded sum: the value a checksum field carries.
inline std::uint16_t finish_checksum(std::uint32_t sum) {
  return static_cast<std::uint16_t>(~fold_sum(sum));
}

// The checksum of `bytes` alone.
inline std::uint16_t internet_checksum(ByteView bytes) {
  return finish_checksum(add_words(0, bytes));
}

} // namespace quorvel::base

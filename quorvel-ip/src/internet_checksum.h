#pragma once
// The Internet checksum: the one's complement of the one's-complement sum of big-endian 16-bit
// words, an odd last byte padded with a zero byte. Shared by the packet builders and the
// address rewriting, which must agree on it bit for bit.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::ip::detail {

// Adds `bytes` to a running sum as 16-bit words. Sums of separate pieces may be added when
// every piece but the last has an even length.
inline std::uint32_t add_words(std::uint32_t sum, base::ByteView bytes) {
  std::size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    sum += static_cast<std::uint32_t>(bytes[at] << 8 | bytes[at + 1]);
  }
  if (at < bytes.size()) {
    sum += static_cast<std::uint32_t>(bytes[at] << 8);
  }
  // Fold now and then so that a long run of words cannot overflow.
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

// The complement of the folded sum: the value a checksum field carries.
inline std::uint16_t finish_checksum(std::uint32_t sum) {
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

} // namespace quorvel::ip::detail

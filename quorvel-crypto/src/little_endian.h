#pragma once
// Unsigned words read from and written to bytes in little-endian order, the order of every
// word in SHA-3, BLAKE3, ML-KEM and ML-DSA. On a little-endian host these are plain moves.
//
// Only for files built for the baseline instruction set: an inline function included by a file
// built for a wider one could be the copy the linker keeps.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvel::crypto::detail {

template <class Word> Word load_le(const std::uint8_t* bytes) {
  static_assert(std::is_unsigned_v<Word>);
  Word value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, bytes, sizeof(value));
  } else {
    for (std::size_t i = sizeof(Word); i > 0; --i) {
      value = static_cast<Word>((value << 8) | bytes[i - 1]);
    }
  }
  return value;
}

template <class Word> void store_le(std::uint8_t* bytes, Word value) {
  static_assert(std::is_unsigned_v<Word>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes, &value, sizeof(value));
  } else {
    for (std::size_t i = 0; i < sizeof(Word); ++i) {
      bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
}

} // namespace quorvel::crypto::detail

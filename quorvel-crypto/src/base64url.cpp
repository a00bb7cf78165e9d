/*
 * Turns bytes into unpadded base64url text and back. Both directions share one alphabet string,
 * from which the decoder's lookup table is computed at compile time. Decoding is strict: padding,
 * line breaks and other foreign characters give nullopt, while empty text gives empty bytes.
 */
#include "quorvel/crypto/base64url.h"

#include <array>
#include <cstdint>

namespace quorvel::crypto {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0-63 for the alphabet, -1 for anything else.
constexpr std::array<std::int8_t, 256> alphabet_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

} // namespace

std::string base64url(base::ByteView bytes) {
  std::string out;
  // 4n/3 rounded up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += ALPHABET[(group >> 6) & 63];
    out += ALPHABET[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The low four bits of the second character stay zero: 0xff becomes "_w", values 63 and 48.
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += ALPHABET[(group >> 6) & 63];
  }
  return out;
}

std::optional<base::Bytes> decode_base64url(std::string_view text) {
  static constexpr auto VALUES = alphabet_values();
  // One character left over carries only six bits: no byte ends there.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  base::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // char may be signed; without the cast a byte above 0x7f could become a negative index.
    const std::int8_t value = VALUES[static_cast<unsigned char>(c)];
    if (value < 0) {
      return std::nullopt;
    }
    // Bits already written out are not cleared: they shift off the top, and only the low `count`
    // bits still matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  // Left-over bits must be zero, so that each byte string has one encoding only.
  if ((bits & ((1u << count) - 1)) != 0) {
    return std::nullopt;
  }
  return out;
}

} // namespace quorvel::crypto

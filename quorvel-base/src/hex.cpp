/*
 * Writes bytes as hexadecimal or base32 text and reads such text into bytes. The readers return an
 * InvalidData error at the first problem, never a partial result. The base32 functions pass bits
 * through a small buffer, with `bits` counting those still waiting.
 */
#include "quorvel/base/hex.h"

namespace quorvel::base {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view BASE32_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";

// Identifiers are compared as text, so only their lower-case form is read.
int lower_hex_value(char c) {
  // Refuses A to F before asking hex_digit_value, which takes both cases.
  return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= '2' && c <= '7') {
    return c - '2' + 26;
  }
  return -1;
}

} // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Appends to `out` and keeps what it already holds.
void hex_string(ByteView bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0x0f]);
  }
}

std::string to_hex(ByteView bytes) {
  std::string out;
  hex_string(bytes, out);
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Error("hexadecimal text of odd length", ErrorKind::InvalidData);
  }
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = lower_hex_value(text[i]);
    int low = lower_hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return Error("not a lower-case hexadecimal digit", ErrorKind::InvalidData);
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string to_base32(ByteView bytes) {
  std::string out;
  // Rounds up to whole characters: one byte needs (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // Bits already written are left in the buffer; they shift out at the top, and the 0x1f mask
    // hides them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(BASE32_ALPHABET[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) {
    // Fills the last group with zero bits on the right: after 0xff, the remaining 111 becomes
    // 11100. No "=" padding follows.
    out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 0x1f]);
  }
  return out;
}

Result<Bytes> from_base32(std::string_view text) {
  // Whole bytes never give these remainders: 3 characters carry 15 bits, yet the one byte in them
  // needs only 2 characters.
  switch (text.size() % 8) {
  case 1:
  case 3:
  case 6:
    return Error("base32 text of impossible length", ErrorKind::InvalidData);
  default:
    break;
  }
  Bytes bytes;
  bytes.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = base32_value(c);
    if (value < 0) {
      return Error("not a base32 character", ErrorKind::InvalidData);
    }
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
    // Keeps only the bits not yet output, so after the loop the buffer holds just the filler.
    buffer &= (1u << bits) - 1;
  }
  // Non-zero filler would let several texts stand for the same bytes.
  if (buffer != 0) {
    return Error("base32 text with stray bits at its end", ErrorKind::InvalidData);
  }
  return bytes;
}

} // namespace quorvel::base

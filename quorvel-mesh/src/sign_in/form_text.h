#pragma once
// Names and values of application/x-www-form-urlencoded text, as sign-in addresses and the
// browser's return carry them.

#include "quorvel/base/hex.h"

#include <string>
#include <string_view>

namespace quorvel::mesh::detail {

inline constexpr std::string_view UPPER_HEX = "0123456789ABCDEF";

inline bool stays_in_form(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// The application/x-www-form-urlencoded byte serializer of the URL standard.
inline std::string form_encode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (stays_in_form(c)) {
      encoded += byte;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += UPPER_HEX[c >> 4];
      encoded += UPPER_HEX[c & 0x0f];
    }
  }
  return encoded;
}

// A name or value of a form: "+" is a space, and a "%" with two hex digits the byte they
// give; a "%" without them stays as it is.
inline std::string form_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = base::hex_digit_value(text[i + 1]);
      const int low = base::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += c;
  }
  return decoded;
}

} // namespace quorvel::mesh::detail

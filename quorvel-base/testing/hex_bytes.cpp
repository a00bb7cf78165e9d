#include "quorvel/base/testing/hex_bytes.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::base::testing {

Bytes hex_bytes(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  auto bytes = from_hex(digits);
  if (!bytes) {
    ADD_FAILURE() << "not hexadecimal: " << text;
    return {};
  }
  return std::move(*bytes);
}

} // namespace quorvel::base::testing

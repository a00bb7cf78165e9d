#pragma once
// Hexadecimal in the tests: the bytes a fixture writes as text, and the text of bytes.

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <string>
#include <string_view>

namespace quorvel::transport {

inline base::Bytes hex(std::string_view text) {
  return base::testing::hex_bytes(text);
}

inline std::string hex(base::ByteView bytes) {
  return base::to_hex(bytes);
}

} // namespace quorvel::transport

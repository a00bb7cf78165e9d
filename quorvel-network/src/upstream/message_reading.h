#pragma once
// Reading the fields of DNS messages from outside, every offset checked by the caller or here.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::network::detail {

inline constexpr std::size_t DNS_HEADER_LEN = 12;

using base::read_u16;
using base::read_u32;

// The offset just past a name that starts at `at`, or nothing when it is malformed (a length of
// 64 to 191) or runs past the end. A compression pointer ends the name.
inline std::optional<std::size_t> skip_name(base::ByteView message, std::size_t at) {
  for (;;) {
    if (at >= message.size()) {
      return std::nullopt;
    }
    const std::uint8_t length = message[at];
    if (length == 0) {
      return at + 1;
    }
    if (length >= 192) {
      return at + 2 <= message.size() ? std::optional(at + 2) : std::nullopt;
    }
    if (length >= 64) {
      return std::nullopt;
    }
    at += 1 + length;
  }
}

} // namespace quorvel::network::detail

#pragma once
// Sums and products of times that stop at the largest value instead of wrapping round to an
// early one.

#include <cstdint>
#include <limits>

namespace quorvel::base {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > U64_MAX - b ? U64_MAX : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > U64_MAX / b ? U64_MAX : a * b;
}

} // namespace quorvel::base

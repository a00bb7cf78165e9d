#pragma once
// The network and the clock of the benchmarks that fill a store of their own.

#include <cstdint>
#include <string_view>

namespace quorvel::control::bench {

// The first record's time, in milliseconds since 1970.
inline constexpr std::uint64_t T0 = 1'700'000'000'000;
inline constexpr std::string_view NETWORK = "0a1b2c3d4e5f6071";

} // namespace quorvel::control::bench

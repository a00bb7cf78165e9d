#pragma once
// A network's private address ranges and the host numbers of its devices.
//
// `range_v4` is the first address of a /20 block in 198.18.0.0/15 as a 32-bit number: one of
// the 30 blocks 198.18.16.0/20 to 198.19.224.0/20 (the first and the last /20 of the /15 are
// never used). `range_v6` is the 48-bit prefix fdXX:XXXX:XXXX::/48 with 40 random bits. A
// device's host number (1 to 4093, or none) places it inside the ranges.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store_error.h"

#include <cstdint>
#include <string_view>

namespace quorvel::control::detail {

inline constexpr std::int64_t MAX_HOST_NUMBER = 4093;
// The candidate IPv4 blocks: 198.18.0.0 + j * 4096 for j from 1 to 30.
inline constexpr std::uint32_t IPV4_RANGES_BASE = 0xc6120000;
inline constexpr std::uint32_t IPV4_RANGE_SIZE = 4096;
inline constexpr std::uint32_t IPV4_RANGE_COUNT = 30;

// Draws and stores new ranges for the network. Fails with `Invalid` "no randomness: ..." when
// the source fails, or `Db`; the network's row is then unchanged.
base::Result<void> draw_address_ranges(SqliteConnection& conn, std::string_view network,
                                       const RandomSource& random);

// Gives the device the network's next host number that no other device of the network holds,
// while that is at most 4093 (and moves `next_host` past it), else the lowest number no device
// of the network holds, else none. Its callers run it in their transaction, since it reads
// `next_host` before writing it.
base::Result<void> assign_host_number(SqliteConnection& conn, std::string_view network,
                                      base::ByteView device);

} // namespace quorvel::control::detail

#pragma once
// Random bytes for the transport's many small draws: a probe's nonce and ping id, a connection
// id, what the QUIC library asks for per packet. Each draw from the system's generator pays a
// fixed cost (a lock, a check for a fork, a reseeding step of the generator) that is far more
// than a dozen bytes' worth, so the bytes come from a block of each thread's own, drawn from
// the system's generator a few kilobytes at a time.
//
// A handed-out byte is wiped from the block at once, so the block never holds a byte that was
// used; a child made by fork discards the block it was copied with, so parent and child never
// hand out the same bytes. Keys are drawn from the system's generator itself.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::transport::detail {

// Draws larger than this skip the block: they cost the generator's fixed cost a few times
// over in bytes anyway.
inline constexpr std::size_t RANDOM_BLOCK_MAX_DRAW = 64;
// How many bytes the block holds when full.
inline constexpr std::size_t RANDOM_BLOCK_BYTES = 4096;

// Fills `out` with cryptographically strong random bytes, as crypto::random_bytes does.
void draw_random(std::span<std::uint8_t> out);

} // namespace quorvel::transport::detail

#pragma once
// Copying an installer between a stream and a file (either way) with a bound on every step: a
// peer or a disk that stops making progress ends the copy instead of holding it forever. The
// bytes are hashed as they pass, so an installer is never held in memory whole.

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace quorvel::mesh {

// Each read and each write of a copy gets this long.
inline constexpr std::chrono::seconds COPY_STALL_LIMIT{60};
inline constexpr std::size_t COPY_BLOCK = 65536;
inline constexpr std::string_view CONNECTION_STALLED = "the connection stalled";

// A piece of the copy: a read of at most the span's size (0 at the end), or a write of all of
// the bytes.
using CopyRead =
    std::function<boost::asio::awaitable<base::Result<std::size_t>>(std::span<std::uint8_t>)>;
using CopyWrite =
    std::function<boost::asio::awaitable<base::Result<void>>(std::span<const std::uint8_t>)>;

// Copies exactly `size` bytes in blocks of at most COPY_BLOCK, each read and each write within
// COPY_STALL_LIMIT on `clock` (else CONNECTION_STALLED, kind TimedOut); a reader that ends
// first fails with `proto::UPDATE_FILE_ENDED_EARLY` (kind UnexpectedEof). Bytes beyond `size`
// are never read. `clock` must outlive the call.
boost::asio::awaitable<base::Result<void>> copy_exactly(base::Clock& clock, CopyRead read,
                                                        CopyWrite write, std::uint64_t size);

// As `copy_exactly`, and gives the SHA-256 of the bytes copied.
boost::asio::awaitable<base::Result<crypto::Sha256Digest>>
copy_with_stall_limit(base::Clock& clock, CopyRead read, CopyWrite write, std::uint64_t size);

} // namespace quorvel::mesh

#pragma once
// Sample data for tests and benchmarks of packed streams: text that compresses as program
// output does, and bytes that do not compress at all.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace quorvel::mesh::testing {

// `size` bytes of lines of words drawn from a small vocabulary with numbers among them, the
// same for the same `seed`; zstd packs it to less than half.
base::Bytes sample_text(std::size_t size, std::uint32_t seed = 1);

// `size` pseudo-random bytes, the same for the same `seed`.
base::Bytes random_bytes(std::size_t size, std::uint32_t seed = 1);

} // namespace quorvel::mesh::testing

#pragma once
// Random identifiers of the store: network ids (8 bytes, 16 hex digits) and join keys
// (24 bytes, 48 hex digits after "qvk-"), drawn from a random source that may fail.

#include "quorvel/control/store/store_error.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quorvel::control {

// Fills its argument with random bytes, or fails with the source's own error.
using RandomSource = std::function<base::Result<void>(std::span<std::uint8_t>)>;

// The operating system's generator (through the crypto library, which ends the program rather
// than hand out bytes it could not draw).
const RandomSource& system_random();

// Fills `out` from `source`; a failure is `Invalid` `NO_RANDOMNESS` with the source's failure
// as its cause ("no randomness: " and the source's text).
base::Result<void> fill_random(std::span<std::uint8_t> out, const RandomSource& source);

// `n` bytes from `source` as 2n lower-case hex digits. Fails as `fill_random`.
base::Result<std::string> random_hex(std::size_t n, const RandomSource& source = system_random());

} // namespace quorvel::control

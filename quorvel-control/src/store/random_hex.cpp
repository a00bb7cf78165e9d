/*
 * Supplies random bytes through a replaceable `RandomSource`, and hex text made from them.
 */
#include "quorvel/control/store/random_hex.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <vector>

namespace quorvel::control {

const RandomSource& system_random() {
  static const RandomSource SOURCE = [](std::span<std::uint8_t> out) -> base::Result<void> {
    crypto::random_bytes(out);
    return base::ok();
  };
  return SOURCE;
}

// A failing source becomes a store error that carries the source's own error as its cause.
base::Result<void> fill_random(std::span<std::uint8_t> out, const RandomSource& source) {
  base::Result<void> filled = source(out);
  if (!filled) {
    return StoreError::invalid(std::string(NO_RANDOMNESS), std::move(filled.error())).to_error();
  }
  return {};
}

// Two digits stand for each byte, so `n` of 16 gives 32 characters, and 0 an empty string.
base::Result<std::string> random_hex(std::size_t n, const RandomSource& source) {
  std::vector<std::uint8_t> bytes(n);
  if (base::Result<void> filled = fill_random(bytes, source); !filled) {
    return std::move(filled.error());
  }
  return base::to_hex(bytes);
}

} // namespace quorvel::control

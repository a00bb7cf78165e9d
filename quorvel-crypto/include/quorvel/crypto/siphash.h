#pragma once
// SipHash, the keyed 64-bit hash of short inputs, with 1 compression and 3 finalization rounds
// (SipHash-1-3): fast enough for millions of names, while an outsider who does not know the
// 128-bit key cannot pick inputs that collide.

#include "quorvel/base/bytes.h"

#include <cstdint>

namespace quorvel::crypto {

struct SipHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-1-3 of `input` under `key`; the key's halves are read as the little-endian words of
// the algorithm's 16-byte key.
std::uint64_t siphash_1_3(const SipHashKey& key, base::ByteView input);
// SipHash-2-4, the form of the original paper; here so that the rounds are checked against its
// published values.
std::uint64_t siphash_2_4(const SipHashKey& key, base::ByteView input);

} // namespace quorvel::crypto

// SipHash against values of the reference algorithm: the 2-4 form against the paper's test
// key and message, the 1-3 form against the values of Python's string hash (SipHash-1-3 with
// the all-zero key when PYTHONHASHSEED=0).

#include "quorvel/crypto/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string_view>

namespace quorvel::crypto {
namespace {

base::Bytes counting_bytes(std::size_t length) {
  base::Bytes bytes(length);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(SipHash, TwoFourGivesThePapersValuesForItsKey) {
  // Key 00 01 .. 0f, read as two little-endian words.
  const SipHashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(siphash_2_4(key, {}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash_2_4(key, counting_bytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeGivesTheReferenceValuesAcrossWordBoundaries) {
  const struct {
    const char* name;
    base::Bytes input;
    std::uint64_t want;
  } cases[] = {
      {"one byte", base::to_bytes("a"), 0x407448d2b89b1813ULL},
      {"a name of 19 bytes", base::to_bytes("quorvel.example.com"), 0xff253d7507d91826ULL},
      {"15 bytes", counting_bytes(15), 0xf30eb725bb91c9eaULL},
      {"eight whole words", counting_bytes(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(siphash_1_3(SipHashKey{}, c.input), c.want);
  }
}

} // namespace
} // namespace quorvel::crypto

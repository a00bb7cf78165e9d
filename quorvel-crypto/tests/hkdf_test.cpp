#include "quorvel/crypto/hkdf.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

TEST(Hkdf, GivesTheKnownAnswersOfItsDefinition) {
  // RFC 5869, appendix A, test cases 1 and 3 (the second with empty salt and info).
  struct Case {
    const char* name;
    const char* secret;
    const char* salt;
    const char* info;
    const char* want;
  };
  const Case cases[] = {
      {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes want = hex_bytes(c.want);
    base::Bytes out(want.size());
    base::Result<void> derived =
        hkdf_sha256(hex_bytes(c.secret), hex_bytes(c.salt), hex_bytes(c.info), out);
    ASSERT_TRUE(derived) << derived.error().chain_text();
    EXPECT_EQ(base::to_hex(out), c.want);
  }
}

TEST(Hkdf, RefusesMoreThanItsExpansionCanGive) {
  base::Bytes out(255 * 32 + 1);
  base::Result<void> derived = hkdf_sha256(hex_bytes("00"), {}, {}, out);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error().kind(), base::ErrorKind::InvalidInput);
}

} // namespace
} // namespace quorvel::crypto

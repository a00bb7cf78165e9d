/*
 * Checks HKDF against published answers for SHA-256 and, for SHA-384, against a second computation
 * built here on OpenSSL's HMAC. One test runs the one-call form and another runs extraction and
 * then expansion on the same inputs, so a mismatch can be placed in one of the steps. The last two
 * tests probe the lengths: extraction wants an output of the hash's size, and expansion stops at
 * 255 hash blocks.
 */
#include "quorvel/crypto/hkdf.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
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
    // The size of `out` sets how much is derived. The 42 bytes here take one full 32-byte block
    // and 10 bytes of a second, so the chaining between blocks is covered too.
    base::Bytes out(want.size());
    base::Result<void> derived =
        hkdf_sha256(hex_bytes(c.secret), hex_bytes(c.salt), hex_bytes(c.info), out);
    ASSERT_TRUE(derived) << derived.error().chain_text();
    EXPECT_EQ(base::to_hex(out), c.want);
  }
}

TEST(Hkdf, ItsStepsGiveTheKnownAnswersOfItsDefinition) {
  // RFC 5869, appendix A, test cases 1 and 3: the pseudorandom key of the extraction, and the
  // output its expansion gives.
  struct Case {
    const char* name;
    const char* secret;
    const char* salt;
    const char* info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> prk{};
    base::Result<void> extracted =
        hkdf_extract(HkdfHash::Sha256, hex_bytes(c.secret), hex_bytes(c.salt), prk);
    ASSERT_TRUE(extracted) << extracted.error().chain_text();
    EXPECT_EQ(base::to_hex(prk), c.prk);
    base::Bytes okm(hex_bytes(c.okm).size());
    // Expansion starts from the key extracted above, so an error there would show in both
    // comparisons.
    base::Result<void> expanded = hkdf_expand(HkdfHash::Sha256, prk, hex_bytes(c.info), okm);
    ASSERT_TRUE(expanded) << expanded.error().chain_text();
    EXPECT_EQ(base::to_hex(okm), c.okm);
  }
}

// HMAC-SHA384 of `data` under `key`, by OpenSSL's own call.
base::Bytes hmac_sha384(base::ByteView key, base::ByteView data) {
  base::Bytes out(48);
  unsigned length = 0;
  HMAC(EVP_sha384(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  // A call that fails without setting `length` leaves it 0, and the result is then empty instead
  // of 48 bytes that look like a tag.
  out.resize(length);
  return out;
}

TEST(Hkdf, WithSha384IsTheConstructionOverHmacSha384) {
  // RFC 5869, section 2: PRK = HMAC(salt, IKM); T(1) = HMAC(PRK, info | 0x01),
  // T(2) = HMAC(PRK, T(1) | info | 0x02). 60 bytes take both blocks.
  base::Bytes secret = hex_bytes("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  base::Bytes salt = hex_bytes("000102030405060708090a0b0c");
  base::Bytes info = hex_bytes("f0f1f2f3f4f5f6f7f8f9");
  std::array<std::uint8_t, 48> prk{};
  ASSERT_TRUE(hkdf_extract(HkdfHash::Sha384, secret, salt, prk));
  // The salt is the HMAC key and the secret is the data; swapping the two gives another result.
  base::Bytes want_prk = hmac_sha384(salt, secret);
  EXPECT_EQ(base::to_hex(prk), base::to_hex(want_prk));

  base::Bytes first_input = info;
  first_input.push_back(0x01);
  // The expected blocks are keyed with `want_prk`, so they owe nothing to the functions under
  // test.
  base::Bytes first = hmac_sha384(want_prk, first_input);
  base::Bytes second_input = first;
  second_input.insert(second_input.end(), info.begin(), info.end());
  second_input.push_back(0x02);
  base::Bytes want = first;
  base::Bytes second = hmac_sha384(want_prk, second_input);
  want.insert(want.end(), second.begin(), second.end());
  // Two blocks give 96 bytes. The first 60 are kept: all 48 of T(1) and 12 of T(2).
  want.resize(60);
  base::Bytes okm(60);
  ASSERT_TRUE(hkdf_expand(HkdfHash::Sha384, prk, info, okm));
  EXPECT_EQ(base::to_hex(okm), base::to_hex(want));
}

TEST(Hkdf, RefusesAKeyOrAnExpansionOfTheWrongLength) {
  // SHA-384 extraction needs 48 bytes of room, so 32 are refused. Expansion does take a key of
  // this size, as the last check shows, so the refusal in between comes from the output length
  // alone.
  std::array<std::uint8_t, 32> short_prk{};
  EXPECT_EQ(hkdf_extract(HkdfHash::Sha384, hex_bytes("00"), {}, short_prk).error().kind(),
            base::ErrorKind::InvalidInput);
  // The block counter is a single byte that starts at 1, so 255 blocks are the most: 12240 bytes
  // for SHA-384. One byte more would need block 256.
  base::Bytes too_long(255 * 48 + 1);
  EXPECT_EQ(hkdf_expand(HkdfHash::Sha384, short_prk, {}, too_long).error().kind(),
            base::ErrorKind::InvalidInput);
  base::Bytes longest(255 * 48);
  EXPECT_TRUE(hkdf_expand(HkdfHash::Sha384, short_prk, {}, longest));
}

TEST(Hkdf, RefusesMoreThanItsExpansionCanGive) {
  // With SHA-256 the limit is 255 * 32 = 8160 bytes, and this asks for 8161.
  base::Bytes out(255 * 32 + 1);
  base::Result<void> derived = hkdf_sha256(hex_bytes("00"), {}, {}, out);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error().kind(), base::ErrorKind::InvalidInput);
}

} // namespace
} // namespace quorvel::crypto

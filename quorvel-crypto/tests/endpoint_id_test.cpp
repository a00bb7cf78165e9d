/*
 * Checks that an endpoint id is a 32-byte value with a single accepted text form, 64 lower-case
 * hex digits, and that it carries the bytes of an Ed25519 public key. The first two tests work
 * from a fixed counting id; the last draws a fresh key and compares it with its id.
 */
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/crypto/ed25519.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::crypto {
namespace {

constexpr std::string_view COUNTING_HEX =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

EndpointId counting_id() {
  EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The bytes run from 0x01 to 0x20 with no repeats, so a swapped or dropped byte shows in the
    // text.
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  return EndpointId(bytes);
}

TEST(EndpointId, TextFormIsSixtyFourLowerCaseDigitsAndReadsBack) {
  const EndpointId id = counting_id();
  EXPECT_EQ(id.to_string(), COUNTING_HEX);
  EXPECT_EQ(fmt::format("{}", id), COUNTING_HEX);
  EXPECT_EQ(id.short_id(), COUNTING_HEX.substr(0, 16));
  base::Result<EndpointId> read = EndpointId::parse(COUNTING_HEX);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, id);
}

TEST(EndpointId, RefusesTextsAndByteRunsOfAnotherShape) {
  const std::string digits(COUNTING_HEX);
  std::string upper = digits;
  upper[1] = 'A';
  // 62 and 66 digits make 31 and 33 whole bytes, so an even count is not enough.
  const std::string texts[] = {"", digits.substr(0, 62), digits + "21", upper,
                               digits.substr(0, 63) + "g"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    base::Result<EndpointId> read = EndpointId::parse(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), base::ErrorKind::InvalidInput);
  }
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(EndpointId::from_bytes(base::Bytes(size, 7)));
  }
  EXPECT_EQ(EndpointId::from_bytes(counting_id().view()), counting_id());
}

TEST(EndpointId, IsTheKeysBytesAndSharesItsShortId) {
  base::Result<Ed25519SecretKey> key = Ed25519SecretKey::generate();
  ASSERT_TRUE(key);
  const EndpointId id(key->public_key());
  EXPECT_EQ(id.bytes(), key->public_key().bytes());
  EXPECT_EQ(id.short_id(), key->short_id());
  // Formatting a key gives the short form, whereas formatting an id gives all 64 digits.
  EXPECT_EQ(fmt::format("{}", key->public_key()), id.short_id());
}

} // namespace
} // namespace quorvel::crypto

#include "quorvel/crypto/base64url.h"

#include "quorvel/base/bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quorvel::crypto {
namespace {

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // RFC 4648's test vectors, with the padding dropped, and the two URL-safe characters.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base64url(base::as_bytes(c.input)), c.want);
    std::optional<base::Bytes> decoded = decode_base64url(c.want);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(base::as_text(*decoded), c.input);
  }
}

TEST(Base64Url, RefusesWhatNoEncoderWrites) {
  const std::string_view cases[] = {
      "Zg==",  // padding
      "Zm9v+", // the standard alphabet's characters
      "Zm9/",  //
      "Z",     // a length that ends inside a byte
      "Zh",    // bits after the last byte
      "Zm9 v", // white space
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(decode_base64url(text)) << text;
  }
}

} // namespace
} // namespace quorvel::crypto

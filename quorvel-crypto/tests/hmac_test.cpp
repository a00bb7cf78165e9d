/*
 * Compares HMAC-SHA256 tags with published answers for keys of 20, 4 and 131 bytes, the last of
 * them longer than SHA-256's 64-byte block.
 */
#include "quorvel/crypto/hmac.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::crypto {
namespace {

using base::testing::hex_bytes;

TEST(HmacSha256, GivesTheKnownAnswersOfItsDefinition) {
  // RFC 4231, test cases 1, 2 and 6 (a key longer than a block is hashed first).
  struct Case {
    const char* name;
    base::Bytes key;
    std::string message;
    const char* want;
  };
  const Case cases[] = {
      {"short key", base::Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text key", hex_bytes("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"key longer than a block", base::Bytes(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages are kept as text, but the function takes a view of bytes. The view borrows from
    // the case, which outlives the call, and its length leaves out the string's terminator.
    const base::ByteView message(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                                 c.message.size());
    EXPECT_EQ(base::to_hex(hmac_sha256(c.key, message)), c.want);
  }
}

} // namespace
} // namespace quorvel::crypto

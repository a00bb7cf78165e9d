/*
 * Round-trips byte strings through pem_block and read_pem_blocks, and separates text without
 * blocks, which gives an empty list, from a damaged block, which gives an error.
 */
#include "quorvel/crypto/pem.h"

#include <gtest/gtest.h>

namespace quorvel::crypto {
namespace {

TEST(Pem, BlocksOfTheLabelComeBackInOrderAndOthersAreSkipped) {
  const base::Bytes first{1, 2, 3};
  // 100 bytes become 136 base64 characters, more than one 64-character PEM line holds.
  const base::Bytes second(100, 0xab);
  const std::string text = pem_block(PEM_CERTIFICATE, first) +
                           pem_block("PRIVATE KEY", base::Bytes{9}) + "between blocks\n" +
                           pem_block(PEM_CERTIFICATE, second);
  EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n"));
  auto blocks = read_pem_blocks(text, PEM_CERTIFICATE);
  ASSERT_TRUE(blocks) << blocks.error().chain_text();
  EXPECT_EQ(*blocks, (std::vector<base::Bytes>{first, second}));
  EXPECT_TRUE(read_pem_blocks("no blocks at all", PEM_CERTIFICATE)->empty());
}

TEST(Pem, ABrokenBlockIsAnError) {
  // The first text has a body outside the base64 alphabet; the second has a valid body but no END
  // line.
  for (const std::string& text :
       {std::string("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
        std::string("-----BEGIN CERTIFICATE-----\nAQID\n")}) {
    SCOPED_TRACE(text);
    auto blocks = read_pem_blocks(text, PEM_CERTIFICATE);
    ASSERT_FALSE(blocks);
    EXPECT_EQ(blocks.error().kind(), base::ErrorKind::InvalidData);
  }
}

} // namespace
} // namespace quorvel::crypto

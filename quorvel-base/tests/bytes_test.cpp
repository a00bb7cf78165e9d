#include "quorvel/base/bytes.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

TEST(Bytes, ReadsIntegersMostSignificantByteFirstAtAnyOffset) {
  const Bytes bytes{0x12, 0x34, 0x56, 0x78, 0xff, 0x80};
  EXPECT_EQ(read_u16(bytes, 0), 0x1234);
  // High bits stay unsigned, and an odd offset reads across the pairs.
  EXPECT_EQ(read_u16(bytes, 4), 0xff80);
  EXPECT_EQ(read_u16(bytes, 3), 0x78ff);
  EXPECT_EQ(read_u32(bytes, 0), 0x12345678u);
  EXPECT_EQ(read_u32(bytes, 2), 0x5678ff80u);
}

} // namespace
} // namespace quorvel::base

// Variant indices past one byte. Kept apart from the other codec tests because a variant of
// 301 alternatives is costly to compile.

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

template <std::size_t I> struct Tag {};
template <std::size_t... I> auto make_wide_variant(std::index_sequence<I...>) {
  return std::variant<Tag<I>...>{};
}
using Wide = decltype(make_wide_variant(std::make_index_sequence<301>()));

TEST(VariantIndex, Index300TakesTwoBytes) {
  auto encoded = encode(Wide{std::in_place_index<300>});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(base::to_hex(*encoded), "ac02");

  auto decoded = decode<Wide>(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(decoded->index(), 300u);

  auto beyond = decode<Wide>(base::Bytes{0xad, 0x02});
  ASSERT_FALSE(beyond);
  EXPECT_THAT(beyond.error().message(),
              ::testing::HasSubstr("variant index 301 is beyond the 301"));
  EXPECT_FALSE(decode<Wide>(base::Bytes{0xac}));
}

} // namespace
} // namespace quorvel::proto

// Variant indices past one byte (129 and 130 take two). Kept apart from the other codec tests
// because a wide variant is costly to compile: the compiler's memory grows with the square of
// the alternatives (301 took 4.5 GiB), so the variant is only as wide as the test needs.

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
using Wide = decltype(make_wide_variant(std::make_index_sequence<130>()));

TEST(VariantIndex, Index129TakesTwoBytes) {
  auto encoded = encode(Wide{std::in_place_index<129>});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(base::to_hex(*encoded), "8101");

  auto decoded = decode<Wide>(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(decoded->index(), 129u);

  auto beyond = decode<Wide>(base::Bytes{0x82, 0x01});
  ASSERT_FALSE(beyond);
  EXPECT_THAT(beyond.error().message(),
              ::testing::HasSubstr("variant index 130 is beyond the 130"));
  EXPECT_FALSE(decode<Wide>(base::Bytes{0x81}));
}

} // namespace
} // namespace quorvel::proto

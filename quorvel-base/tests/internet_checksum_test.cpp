#include "quorvel/base/internet_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel::base {
namespace {

// Word by word, the way the checksum is defined, to hold the eight-byte path to.
std::uint16_t checksum_by_words(ByteView bytes) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    sum += static_cast<std::uint32_t>(bytes[at] << 8) + (at + 1 < bytes.size() ? bytes[at + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

TEST(InternetChecksum, MatchesKnownValues) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint16_t want;
  } cases[] = {
      // The worked example of the checksum's definition: the words sum to 0xddf2.
      {"worked example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {"odd length pads a zero byte", {0x00, 0x01, 0xf2}, 0x0dfe},
      {"nothing", {}, 0xffff},
      // An IPv4 header whose checksum field already holds the right value sums to zero.
      {"header with its checksum",
       {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0x0000},
      // Carries out of every eight-byte group must wrap around.
      {"all ones", Bytes(24, 0xff), 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internet_checksum(c.bytes), c.want);
  }
}

TEST(InternetChecksum, AgreesWithTheWordSumAtEveryLengthAndSplit) {
  Bytes bytes(301);
  std::uint32_t state = 7;
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const ByteView whole = ByteView(bytes).first(length);
    ASSERT_EQ(internet_checksum(whole), checksum_by_words(whole)) << "length " << length;
    // Pieces of even length added one after another give the sum of the whole.
    for (std::size_t split = 0; split <= length; split += 2) {
      const std::uint32_t first = add_words(0, whole.first(split));
      ASSERT_EQ(finish_checksum(add_words(first, whole.subspan(split))), checksum_by_words(whole))
          << "length " << length << " split " << split;
      ASSERT_EQ(finish_checksum(add_sums(first, add_words(0, whole.subspan(split)))),
                checksum_by_words(whole))
          << "length " << length << " split " << split;
    }
  }
}

} // namespace
} // namespace quorvel::base

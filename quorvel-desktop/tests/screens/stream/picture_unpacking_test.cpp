// A frame's JPEG parts unpacked in order: how the parts are shared among the threads, a part's
// room in the picture, and which error a frame with several failing chunks reports.

#include "quorvel/desktop/screens/stream/picture_unpacking.h"

#include "test_jpeg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::Colour;
using testing::jpeg_of;

// JPEG is lossy, so each colour channel may be off by 3, while alpha has to be exactly 255. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void expect_colour(const PicturePart& part, Colour colour) {
  ASSERT_EQ(part.rgba.size(), std::size_t{part.width} * part.height * 4);
  for (std::size_t i = 0; i < part.rgba.size(); i += 4) {
    ASSERT_NEAR(part.rgba[i], colour.r, 3) << i;
    ASSERT_NEAR(part.rgba[i + 1], colour.g, 3) << i;
    ASSERT_NEAR(part.rgba[i + 2], colour.b, 3) << i;
    ASSERT_EQ(part.rgba[i + 3], 255) << i;
  }
}

// The chunk size is the part count divided by four, rounded up, and the last chunk takes the rest.
// For 17 parts that is 5, so the chunks are 5, 5, 5 and 2. For 9 it is 3, which uses up the parts
// in three chunks.
TEST(PictureUnpackingChunks, AtMostFourRunsOfCeilingAQuarter) {
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {0, {}},
      {1, {1}},
      {2, {1, 1}},
      {5, {2, 2, 1}},
      {8, {2, 2, 2, 2}},
      {9, {3, 3, 3}},
      {16, {4, 4, 4, 4}},
      {17, {5, 5, 5, 2}},
      {4096, {1024, 1024, 1024, 1024}}};
  for (const auto& [parts, sizes] : cases) {
    EXPECT_EQ(unpack_chunk_sizes(parts), sizes) << parts << " parts";
  }
}

TEST(PictureUnpackingPart, FitsExactlyInItsRoom) {
  const base::Bytes red = jpeg_of(64, 32, {250, 10, 10});
  // The far edges land exactly on the picture's: 36 + 64 = 100 across and 8 + 32 = 40 down.
  auto exact = unpack_part(36, 8, red, 100, 40);
  ASSERT_TRUE(exact) << exact.error().chain_text();
  EXPECT_EQ(exact->x, 36U);
  EXPECT_EQ(exact->y, 8U);
  EXPECT_EQ(exact->width, 64U);
  EXPECT_EQ(exact->height, 32U);
  expect_colour(*exact, {250, 10, 10});

  struct Refused {
    std::uint32_t x, y;
  };
  // One pixel past the room across, then down, then no room at all.
  for (const Refused& at : {Refused{37, 8}, Refused{36, 9}, Refused{100, 0}, Refused{200, 0}}) {
    // At x = 200 the part starts beyond the width of 100, where a room worked out by unsigned
    // subtraction would wrap to a huge number.
    auto refused = unpack_part(at.x, at.y, red, 100, 40);
    ASSERT_FALSE(refused) << at.x << "," << at.y;
    EXPECT_EQ(refused.error().chain_text(), "a part does not fit");
  }
}

TEST(PictureUnpackingPart, BrokenPicturesGiveTheDecodersError) {
  base::Bytes truncated = jpeg_of(64, 64, {0, 0, 255});
  // Half the bytes keep the start of a real JPEG, so this case gets further than the four stray
  // bytes or the empty input.
  truncated.resize(truncated.size() / 2);
  for (const base::Bytes& broken : {base::Bytes{1, 2, 3, 4}, base::Bytes{}, truncated}) {
    auto result = unpack_part(0, 0, broken, 64, 64);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().chain_text().empty());
    EXPECT_NE(result.error().chain_text(), "a part does not fit");
  }
}

TEST(PictureUnpackingFrame, KeepsThePartsOrderAcrossThreads) {
  EXPECT_EQ(unpack_frame({}, 64, 64)->size(), 0U);
  // These counts give one chunk, an uneven last chunk (2, 2, 1), four full chunks and three chunks
  // of three.
  for (int count : {1, 5, 8, 9}) {
    std::vector<FramePart> parts;
    std::vector<Colour> colours;
    for (int i = 0; i < count; ++i) {
      // Neighbouring parts differ by 20 in red and in blue, well over the tolerance of 3, so two
      // swapped parts would show.
      colours.push_back(
          {static_cast<std::uint8_t>(20 * i), 128, static_cast<std::uint8_t>(200 - 20 * i)});
      parts.push_back({static_cast<std::uint16_t>(16 * i), 0, jpeg_of(16, 8, colours.back())});
    }
    auto unpacked = unpack_frame(std::move(parts), 16 * 9, 8);
    ASSERT_TRUE(unpacked) << unpacked.error().chain_text();
    ASSERT_EQ(unpacked->size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ((*unpacked)[i].x, static_cast<std::uint32_t>(16 * i));
      expect_colour((*unpacked)[i], colours[i]);
    }
  }
}

TEST(PictureUnpackingFrame, TheFirstFailingChunkDecides) {
  // Eight parts are four chunks of two: the second chunk's part does not fit, the fourth
  // chunk's is no picture.
  std::vector<FramePart> parts;
  for (int i = 0; i < 8; ++i) {
    parts.push_back({0, 0, jpeg_of(8, 8, {10, 200, 10})});
  }
  // 60 + 8 = 68 is past the width of 64. Part 3 is in the second chunk (parts 2 and 3), part 6 in
  // the fourth (parts 6 and 7).
  parts[3].x = 60;
  parts[6].data = {0xFF, 0xD8, 0x00};
  auto unpacked = unpack_frame(std::move(parts), 64, 64);
  ASSERT_FALSE(unpacked);
  // The chunks' order picks the error, not which thread finishes first.
  EXPECT_EQ(unpacked.error().chain_text(), "a part does not fit");
}

} // namespace
} // namespace quorvel::desktop

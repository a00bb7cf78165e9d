#include "quorvel/screen/picture_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>

namespace quorvel::screen {
namespace {

// A picture whose left half is blue and right half red.
Picture two_colours(std::uint32_t width, std::uint32_t height) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
      pixel[x < width / 2 ? 0 : 2] = 255;
      pixel[3] = 77;
    }
  }
  return picture;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> bgrx;
};

Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                &out.subsampling, &colourspace),
            0);
  out.bgrx.resize(std::size_t(out.width) * out.height * 4);
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgrx.data(), out.width, 0,
                          out.height, TJPF_BGRX, 0),
            0);
  tjDestroy(handle);
  return out;
}

TEST(PictureEncoder, EveryRectangleBecomesOneFullColourPartAtItsPlace) {
  const Picture picture = two_colours(256, 128);
  const std::vector<Rectangle> rectangles{
      {0, 0, 64, 64}, {192, 0, 64, 64}, {64, 64, 128, 64}, {0, 64, 64, 64}, {192, 64, 64, 64}};
  auto parts = encode_parts(picture, rectangles, 90);
  ASSERT_TRUE(parts) << parts.error().chain_text();
  ASSERT_EQ(parts->size(), rectangles.size());
  for (const Rectangle& r : rectangles) {
    SCOPED_TRACE(r.x * 1000 + r.y);
    auto part = std::find_if(parts->begin(), parts->end(),
                             [&](const auto& p) { return p.x == r.x && p.y == r.y; });
    ASSERT_NE(part, parts->end());
    const Decoded image = decode_jpeg(part->jpeg);
    EXPECT_EQ(image.width, static_cast<int>(r.width));
    EXPECT_EQ(image.height, static_cast<int>(r.height));
    EXPECT_EQ(image.subsampling, TJSAMP_444);
    // The first pixel of each part has the colour of its place in the picture.
    const bool left = r.x < 128;
    EXPECT_GT(image.bgrx[left ? 0 : 2], 230);
    EXPECT_LT(image.bgrx[left ? 2 : 0], 25);
  }
}

TEST(PictureEncoder, NoRectanglesGiveNoParts) {
  auto parts = encode_parts(two_colours(64, 64), {}, 70);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
}

} // namespace
} // namespace quorvel::screen

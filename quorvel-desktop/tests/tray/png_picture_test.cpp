/*
 * Sends pixels through the encoder and back, expecting the same size and bytes, and checks that
 * the decoder refuses a picture wider than MAX_PNG_SIDE.
 */
#include "quorvel/desktop/tray/png_picture.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(PngPicture, DecodesWhatItEncodedAndRefusesASideAboveTheLimit) {
  // Three by two, every pixel different, rows from the top.
  const base::Bytes rgba{1,  2,  3,  255, 4,  5,  6,  128, 7,  8,  9,  0,
                         10, 11, 12, 255, 13, 14, 15, 64,  16, 17, 18, 255};
  const base::Result<RgbaPicture> picture = decode_png(encode_png(3, 2, rgba).value());
  ASSERT_TRUE(picture) << picture.error().chain_text();
  EXPECT_EQ(picture->width, 3);
  EXPECT_EQ(picture->height, 2);
  EXPECT_EQ(picture->pixels, rgba);

  // One row is enough to pass the limit; value() needs the encoder to accept it, so the refusal
  // comes from decoding.
  const base::Bytes row(static_cast<std::size_t>(MAX_PNG_SIDE + 1) * 4, 0);
  const base::Result<RgbaPicture> wide = decode_png(encode_png(MAX_PNG_SIDE + 1, 1, row).value());
  EXPECT_FALSE(wide);
}

} // namespace
} // namespace quorvel::desktop

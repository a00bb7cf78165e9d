/*
 * Checks that the app icon's PNG bytes and its decoded picture agree with each other and with the
 * connected tray icon drawn at 256 pixels. Reading goes the other way, from bytes to icon, and
 * must fail for input that is empty, foreign, cut short or damaged. The last two are made from the
 * real icon's bytes.
 */
#include "quorvel/desktop/tray/app_icon.h"

#include "quorvel/desktop/tray/png_picture.h"
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

TEST(AppIcon, IsTheLogoAsA256PixelPngWhosePixelsAreTheWindowsIcon) {
  const base::Result<AppIcon> icon = make_app_icon();
  ASSERT_TRUE(icon) << icon.error().chain_text();
  const base::Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Makes sure the eight bytes copied below exist.
  ASSERT_GT(icon->png.size(), signature.size());
  EXPECT_EQ(base::Bytes(icon->png.begin(), icon->png.begin() + 8), signature);

  const base::Result<RgbaPicture> decoded = decode_png(icon->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 256);
  EXPECT_EQ(decoded->height, 256);
  EXPECT_EQ(decoded->pixels, render_tray_icon_picture(256, CONNECTED_TRAY_ICON));
  EXPECT_EQ(icon->picture.width, 256);
  EXPECT_EQ(icon->picture.height, 256);
  EXPECT_EQ(icon->picture.pixels, decoded->pixels);
}

TEST(AppIcon, BytesThatAreNotOneWholePngDoNotRead) {
  const base::Bytes png = make_app_icon().value().png;
  const struct {
    const char* name;
    base::Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"text", base::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}},
      {"the first half", base::Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"a damaged header",
       [&] {
         base::Bytes damaged = png;
         // Offset 16 is the first byte of the width, after 8 signature bytes, 4 of length and 4 of
         // chunk type. Flipping it also breaks the header's checksum.
         damaged[16] ^= 0xff;
         return damaged;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const base::Result<AppIcon> read = read_app_icon(bytes);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().chain_text().starts_with("reading the icon: "))
        << read.error().chain_text();
  }
}

} // namespace
} // namespace quorvel::desktop

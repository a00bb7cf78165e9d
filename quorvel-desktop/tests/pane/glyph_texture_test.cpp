/*
 * Checks how the size of glyphs in pixels is worked out and that TerminalGlyphs hands out one
 * cache while that size stays.
 */
#include "quorvel/desktop/pane/glyph_texture.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(TerminalGlyphs, APixelSizeKeepsItsCacheAndANewSizeStartsAnother) {
  // The second argument is a percentage: 13.5 × 150 / 100 × 2 = 40.5.
  EXPECT_FLOAT_EQ(glyph_pixel_size(13.5f, 150, 2), 40.5f);
  TerminalGlyphs glyphs(debian_terminal_faces(), [](char32_t) { return std::nullopt; });
  EXPECT_EQ(glyphs.cache(), nullptr);
  GlyphCache& first = glyphs.begin_frame(20);
  ASSERT_FALSE(first.glyph(U'A', GlyphFace::Regular).empty);
  EXPECT_EQ(&glyphs.begin_frame(20), &first);
  EXPECT_EQ(first.rasterised(), 1U);
  GlyphCache& larger = glyphs.begin_frame(27);
  EXPECT_EQ(larger.pixel_size(), 27);
  EXPECT_EQ(larger.rasterised(), 0U);
}

} // namespace
} // namespace quorvel::desktop

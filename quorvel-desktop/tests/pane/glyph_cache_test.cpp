#include "quorvel/desktop/pane/glyph_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::desktop {
namespace {

// The most alpha among the glyph's pixels in the cache's texture.
int strongest_alpha(const GlyphCache& cache, const CachedGlyph& glyph) {
  const int size = cache.texture_size();
  const int x0 = static_cast<int>(glyph.uv0.x * static_cast<float>(size));
  const int y0 = static_cast<int>(glyph.uv0.y * static_cast<float>(size));
  const int x1 = static_cast<int>(glyph.uv1.x * static_cast<float>(size));
  const int y1 = static_cast<int>(glyph.uv1.y * static_cast<float>(size));
  int strongest = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      strongest = std::max<int>(strongest,
                                cache.pixels()[(static_cast<std::size_t>(y) * size + x) * 4 + 3]);
    }
  }
  return strongest;
}

FaceFinder no_faces() {
  return [](char32_t) {
    return std::nullopt;
  };
}

TEST(GlyphCache, AGlyphIsRasterisedOncePerFaceAndStaysInTheTexture) {
  GlyphCache cache(debian_terminal_faces(), 16, no_faces(), 256);
  const CachedGlyph a = cache.glyph(U'A', GlyphFace::Regular);
  ASSERT_FALSE(a.empty);
  EXPECT_EQ(cache.rasterised(), 1U);
  const auto version = cache.pixels_version();
  const CachedGlyph again = cache.glyph(U'A', GlyphFace::Regular);
  EXPECT_EQ(cache.rasterised(), 1U);
  EXPECT_EQ(cache.pixels_version(), version);
  EXPECT_EQ(again.uv0.x, a.uv0.x);
  EXPECT_EQ(again.uv1.y, a.uv1.y);
  // Coverage in alpha over white; the glyph stands on the baseline.
  EXPECT_EQ(strongest_alpha(cache, a), 255);
  EXPECT_FALSE(a.colour);
  EXPECT_LT(a.y0, 0);
  EXPECT_GE(a.y1, -1);
  // Each face is its own glyph, in its own place.
  for (GlyphFace face : {GlyphFace::Bold, GlyphFace::Italic, GlyphFace::BoldItalic}) {
    const CachedGlyph other = cache.glyph(U'A', face);
    ASSERT_FALSE(other.empty);
    EXPECT_NE(other.uv0.x + other.uv0.y * 1000, a.uv0.x + a.uv0.y * 1000);
  }
  EXPECT_EQ(cache.rasterised(), 4U);
  // A space has nothing to paint and takes no room.
  EXPECT_TRUE(cache.glyph(U' ', GlyphFace::Regular).empty);
}

TEST(GlyphCache, ACharacterTheTerminalFacesLackComesFromTheFoundFaceOrIsTheReplacement) {
  int asked = 0;
  // CJK and emoji from the system's faces, asked about once each.
  GlyphCache found(
      debian_terminal_faces(), 16,
      [&](char32_t c) {
        ++asked;
        return system_face_for(c);
      },
      512);
  const CachedGlyph wide = found.glyph(U'\u4e2d', GlyphFace::Regular);
  ASSERT_FALSE(wide.empty);
  EXPECT_GT(strongest_alpha(found, wide), 128);
  found.glyph(U'\u4e2d', GlyphFace::Regular);
  found.glyph(U'\u4e2d', GlyphFace::Bold);
  EXPECT_EQ(asked, 1); // once a character, whatever the face
  const CachedGlyph emoji = found.glyph(U'\U0001F600', GlyphFace::Regular);
  ASSERT_FALSE(emoji.empty);
  EXPECT_TRUE(emoji.colour);
  EXPECT_LE(emoji.x1 - emoji.x0, 24);

  // With no face for it, the replacement character stands in.
  GlyphCache alone(debian_terminal_faces(), 16, no_faces(), 256);
  const CachedGlyph missing = alone.glyph(U'\u4e2d', GlyphFace::Regular);
  const CachedGlyph replacement = alone.glyph(U'\uFFFD', GlyphFace::Regular);
  ASSERT_FALSE(missing.empty);
  EXPECT_EQ(missing.uv0.x, replacement.uv0.x);
  EXPECT_EQ(missing.uv0.y, replacement.uv0.y);
  EXPECT_EQ(alone.rasterised(), 1U);

  // With no faces at all nothing is painted.
  GlyphCache nothing({{"/nonexistent.ttf", 0}, {}, {}, {}}, 16, no_faces(), 64);
  EXPECT_TRUE(nothing.glyph(U'A', GlyphFace::Bold).empty);
}

TEST(GlyphCache, AFullTextureIsEmptiedAndFilledAgainOnlyBetweenFrames) {
  GlyphCache cache(debian_terminal_faces(), 20, no_faces(), 40);
  // One frame asks for more glyphs than fit: those that fit keep their pixels to the end of
  // the frame, the rest are left out.
  std::vector<std::pair<char32_t, CachedGlyph>> placed;
  char32_t first_left_out = 0;
  for (char32_t c = U'A'; c <= U'Z'; ++c) {
    const CachedGlyph glyph = cache.glyph(c, GlyphFace::Regular);
    if (glyph.empty) {
      first_left_out = first_left_out == 0 ? c : first_left_out;
      continue;
    }
    EXPECT_LE(glyph.uv1.x, 1.0f);
    EXPECT_LE(glyph.uv1.y, 1.0f);
    placed.emplace_back(c, glyph);
  }
  ASSERT_NE(first_left_out, 0U);
  ASSERT_FALSE(placed.empty());
  EXPECT_TRUE(cache.full());
  EXPECT_EQ(cache.refills(), 0U);
  for (const auto& [c, glyph] : placed) {
    EXPECT_EQ(strongest_alpha(cache, glyph), 255) << static_cast<char>(c);
  }
  // The next frame starts from an empty texture: what was left out fits now, and what was
  // emptied is rasterised again when asked for.
  cache.begin_frame();
  EXPECT_EQ(cache.refills(), 1U);
  EXPECT_FALSE(cache.full());
  const CachedGlyph now = cache.glyph(first_left_out, GlyphFace::Regular);
  ASSERT_FALSE(now.empty);
  EXPECT_EQ(strongest_alpha(cache, now), 255);
  const auto before = cache.rasterised();
  EXPECT_FALSE(cache.glyph(U'A', GlyphFace::Regular).empty);
  EXPECT_EQ(cache.rasterised(), before + 1);
  // A frame that did not fill it empties nothing.
  cache.begin_frame();
  EXPECT_EQ(cache.refills(), 1U);
  EXPECT_EQ(cache.rasterised(), before + 1);
  cache.glyph(U'A', GlyphFace::Regular);
  EXPECT_EQ(cache.rasterised(), before + 1);
}

TEST(SystemFaceFor, FindsAFaceOnlyForCharactersSomeFaceHas) {
  ASSERT_TRUE(system_face_for(U'\u4e2d').has_value());
  EXPECT_TRUE(system_face_for(U'\U0001F600').has_value());
  // A private-use code point of the last plane is in no installed face.
  EXPECT_EQ(system_face_for(U'\U0010FFFD'), std::nullopt);
}

} // namespace
} // namespace quorvel::desktop

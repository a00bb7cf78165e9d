/*
 * Opens a font file with FreeType at one pixel size and turns single characters into RGBA bitmaps
 * with their placement. FontFace::open does the setup that can fail and hands over a State holding
 * the library, the face and a scale; the other methods work on that State. The scale stays 1 for
 * outline fonts, while for bitmap fonts it brings both pixels and metrics from the chosen strike
 * to the size asked for.
 */
#include "quorvel/desktop/pane/font_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::desktop {

struct FontFace::State {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // Bitmap faces are drawn at their strike's size and scaled by this.
  float scale = 1;

  State() = default;
  // A copy would release the same FreeType handles twice.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The face goes first, since it belongs to the library. Either handle can be null when open
  // fails partway.
  ~State() {
    if (face != nullptr) {
      FT_Done_Face(face);
    }
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }
};

namespace {

// Copies FreeType's bitmap into straight-alpha RGBA, scaled by `scale` (nearest pixel).
bool copy_bitmap(const FT_Bitmap& bitmap, float scale, RasterGlyph& glyph) {
  const int source_width = static_cast<int>(bitmap.width);
  const int source_height = static_cast<int>(bitmap.rows);
  glyph.width = std::max(0, static_cast<int>(std::lround(source_width * scale)));
  glyph.height = std::max(0, static_cast<int>(std::lround(source_height * scale)));
  // Characters without ink, such as a space, succeed with an empty bitmap. This comes before the
  // pixel format check, which has nothing to judge in an empty bitmap.
  if (glyph.width == 0 || glyph.height == 0) {
    glyph.width = 0;
    glyph.height = 0;
    return true;
  }
  const bool colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
  // Other formats, such as one bit per pixel, aren't converted and make the call fail.
  if (!colour && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
    return false;
  }
  glyph.colour = colour;
  glyph.rgba.assign(static_cast<std::size_t>(glyph.width) * glyph.height * 4, 0);
  for (int y = 0; y < glyph.height; ++y) {
    // At scale 0.5 a source of 100 rows gives 50, and row 49 reads source row 98. The bound guards
    // against float rounding past the last row.
    const int sy = std::min(source_height - 1, static_cast<int>(static_cast<float>(y) / scale));
    // The pitch is the byte distance between rows, which can be more than the width of the pixels.
    const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(sy) * bitmap.pitch;
    for (int x = 0; x < glyph.width; ++x) {
      const int sx = std::min(source_width - 1, static_cast<int>(static_cast<float>(x) / scale));
      std::uint8_t* out = &glyph.rgba[(static_cast<std::size_t>(y) * glyph.width + x) * 4];
      if (colour) {
        // Premultiplied BGRA from the font becomes straight RGBA.
        const unsigned char* in = row + static_cast<std::ptrdiff_t>(sx) * 4;
        const int alpha = in[3];
        auto straight = [alpha](int channel) {
          // Alpha 128 with channel 64 gives 64 * 255 / 128 = 127. Zero alpha is handled apart to
          // avoid dividing by it, and the cap covers a channel larger than its alpha.
          return static_cast<std::uint8_t>(alpha == 0 ? 0 : std::min(255, channel * 255 / alpha));
        };
        out[0] = straight(in[2]);
        out[1] = straight(in[1]);
        out[2] = straight(in[0]);
        out[3] = static_cast<std::uint8_t>(alpha);
      } else {
        // Grey values are coverage, so they go into alpha over plain white, which can then be
        // tinted to any colour.
        out[0] = 255;
        out[1] = 255;
        out[2] = 255;
        out[3] = row[sx];
      }
    }
  }
  return true;
}

} // namespace

FontFace::FontFace(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here rather than in the header because destroying the State needs its full definition.
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

base::Result<FontFace> FontFace::open(const std::filesystem::path& path, int index,
                                      float pixel_size) {
  // Each early return below destroys this, which releases whatever was already opened.
  auto state = std::make_unique<State>();
  if (FT_Init_FreeType(&state->library) != 0) {
    return std::unexpected(base::Error("the font library could not start"));
  }
  if (FT_New_Face(state->library, path.c_str(), index, &state->face) != 0) {
    return std::unexpected(
        base::Error(fmt::format("{} is no font this app can read", path.string())));
  }
  // Rounds to whole pixels and never below one: 13.6 becomes 14 and 0.3 becomes 1.
  const auto pixels = static_cast<FT_UInt>(std::max(1.0f, std::round(pixel_size)));
  if (FT_IS_SCALABLE(state->face)) {
    // A width of 0 tells FreeType to use the same value as the height.
    if (FT_Set_Pixel_Sizes(state->face, 0, pixels) != 0) {
      return std::unexpected(
          base::Error(fmt::format("{} cannot be drawn at {} pixels", path.string(), pixels)));
    }
  } else if (state->face->num_fixed_sizes > 0) {
    // The strike nearest the size asked for, at least as large when there is one.
    int best = 0;
    // For 64 pixels, strikes of 20, 109 and 136 give 109, the smallest that is large enough;
    // strikes of 20 and 32 give 32, the largest there is.
    for (int i = 1; i < state->face->num_fixed_sizes; ++i) {
      const int height = state->face->available_sizes[i].height;
      const int best_height = state->face->available_sizes[best].height;
      const bool large_enough = height >= static_cast<int>(pixels);
      const bool best_large_enough = best_height >= static_cast<int>(pixels);
      if ((large_enough && (!best_large_enough || height < best_height)) ||
          (!large_enough && !best_large_enough && height > best_height)) {
        best = i;
      }
    }
    if (FT_Select_Size(state->face, best) != 0) {
      return std::unexpected(base::Error(fmt::format("{} has no size to draw at", path.string())));
    }
    // At least 1, to keep the division sound. A strike of 109 drawn at 64 gets a scale of about
    // 0.59.
    const int strike = std::max<int>(1, state->face->available_sizes[best].height);
    state->scale = static_cast<float>(pixels) / static_cast<float>(strike);
  } else {
    return std::unexpected(base::Error(fmt::format("{} has no size to draw at", path.string())));
  }
  return FontFace(std::move(state));
}

bool FontFace::has_character(char32_t c) const {
  // Index 0 is the font's missing-character glyph.
  return FT_Get_Char_Index(state_->face, c) != 0;
}

// Gives nullopt when the font lacks the character, or when its glyph can't be loaded or converted.
// Although const, this loads into the face's own glyph slot, so two threads must not use one
// FontFace at the same time.
std::optional<RasterGlyph> FontFace::rasterise(char32_t c) const {
  const FT_UInt index = FT_Get_Char_Index(state_->face, c);
  if (index == 0) {
    return std::nullopt;
  }
  const FT_Int32 flags = FT_LOAD_RENDER | (FT_HAS_COLOR(state_->face) ? FT_LOAD_COLOR : 0);
  if (FT_Load_Glyph(state_->face, index, flags) != 0) {
    return std::nullopt;
  }
  // The next load overwrites this slot, so everything needed is copied into the result.
  const FT_GlyphSlot slot = state_->face->glyph;
  RasterGlyph glyph;
  if (!copy_bitmap(slot->bitmap, state_->scale, glyph)) {
    return std::nullopt;
  }
  glyph.left = static_cast<int>(std::lround(static_cast<float>(slot->bitmap_left) * state_->scale));
  glyph.top = static_cast<int>(std::lround(static_cast<float>(slot->bitmap_top) * state_->scale));
  // FreeType counts this in 64ths of a pixel: 640 is 10 pixels, or 5 at scale 0.5. Unlike left and
  // top, it keeps its fraction.
  glyph.advance = static_cast<float>(slot->advance.x) / 64.0f * state_->scale;
  return glyph;
}

float FontFace::ascender() const {
  // These metrics follow the size selected in open and are also in 64ths of a pixel.
  const FT_Size_Metrics& metrics = state_->face->size->metrics;
  return static_cast<float>(metrics.ascender) / 64.0f * state_->scale;
}

float FontFace::line_height() const {
  const FT_Size_Metrics& metrics = state_->face->size->metrics;
  // Distance from one baseline to the next, not the height of a glyph.
  return static_cast<float>(metrics.height) / 64.0f * state_->scale;
}

} // namespace quorvel::desktop

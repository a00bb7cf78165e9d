#pragma once
// One font file's face at one pixel size, rasterising characters into straight-alpha RGBA:
// outlines as white with their coverage as alpha, colour glyphs (emoji) in their own colours.
// The only user of the font rasteriser library.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::desktop {

struct RasterGlyph {
  int width = 0;
  int height = 0;
  // From the pen to the bitmap's left edge, and from the baseline up to its top edge, pixels.
  int left = 0;
  int top = 0;
  float advance = 0;
  bool colour = false;
  // width × height × 4 bytes, rows top first.
  std::vector<std::uint8_t> rgba;
};

class FontFace {
public:
  // Face `index` of `path` at `pixel_size`; a face of bitmaps only (colour emoji) is scaled
  // from its nearest strike.
  static base::Result<FontFace> open(const std::filesystem::path& path, int index,
                                     float pixel_size);

  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  ~FontFace();

  bool has_character(char32_t c) const;
  // The character's glyph, or none when the face has none or it cannot be drawn. A glyph with
  // nothing to paint (a space) has no pixels.
  std::optional<RasterGlyph> rasterise(char32_t c) const;
  // From the baseline up to the top of a line, pixels.
  float ascender() const;
  // From one baseline to the next, pixels.
  float line_height() const;

private:
  struct State;
  explicit FontFace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace quorvel::desktop

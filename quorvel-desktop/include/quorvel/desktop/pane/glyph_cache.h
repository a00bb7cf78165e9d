#pragma once
// The glyphs of terminal text, each character, face and pixel size rasterised on first use into
// one RGBA texture that the cache owns in memory (straight alpha: outlines white with their
// coverage, colour glyphs as they are). The font atlas of the UI holds neither CJK nor emoji;
// a character the terminal faces lack comes from a face the system finds for it, and one no
// face has is drawn as U+FFFD. A new pixel size is a new cache. A full texture is emptied and
// filled again at the start of the next frame, never during one: the quads a frame already
// holds keep their pixels, and what did not fit is left out of that frame only.

#include "quorvel/desktop/pane/font_face.h"
#include "quorvel/desktop/pane/font_fallback.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvel::desktop {

enum class GlyphFace : std::uint8_t { Regular, Bold, Italic, BoldItalic };

struct TerminalFaceFiles {
  FaceFile regular;
  FaceFile bold;
  FaceFile italic;
  FaceFile bold_italic;
};

// DejaVu Sans Mono, its Bold and their Oblique faces, as Debian installs them.
TerminalFaceFiles debian_terminal_faces();

struct CachedGlyph {
  // Nothing to paint (a space, or no face could draw it).
  bool empty = true;
  bool colour = false;
  // Where it lies in the texture.
  ImVec2 uv0;
  ImVec2 uv1;
  // Its box in pixels from the pen on the baseline, y growing down.
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
  // How far the pen moves after it, pixels.
  float advance = 0;
};

using FaceFinder = std::function<std::optional<FaceFile>(char32_t)>;

class GlyphCache {
public:
  // A face that cannot be opened is left out; its characters come from the regular one.
  GlyphCache(const TerminalFaceFiles& files, float pixel_size, FaceFinder finder = system_face_for,
             int texture_size = 1024);

  CachedGlyph glyph(char32_t c, GlyphFace face);
  // Before a frame's painting: a texture that filled up in the last frame is emptied.
  void begin_frame();
  // A glyph did not fit in this frame.
  bool full() const { return full_; }

  float pixel_size() const { return pixel_size_; }
  // From the baseline up to the top of the regular face's line, pixels.
  float ascender() const;
  // From one baseline to the next in the regular face, pixels.
  float line_height() const;
  int texture_size() const { return texture_size_; }
  // texture_size² × 4 bytes, rows top first.
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }
  // Changes whenever the pixels do, so their owner knows when to upload them again.
  std::uint64_t pixels_version() const { return pixels_version_; }
  // Glyphs rasterised so far, and how often the texture was full and emptied.
  std::uint64_t rasterised() const { return rasterised_; }
  std::uint64_t refills() const { return refills_; }

private:
  const FontFace* face_for(char32_t c, GlyphFace face);
  CachedGlyph place(const RasterGlyph& raster);
  void empty_texture();

  float pixel_size_;
  int texture_size_;
  FaceFinder finder_;
  std::optional<FontFace> faces_[4];
  // Faces the finder named, by file, and what it said for each character asked about.
  std::map<std::pair<std::filesystem::path, int>, std::unique_ptr<FontFace>> found_faces_;
  std::unordered_map<char32_t, const FontFace*> found_for_;
  std::unordered_map<std::uint64_t, CachedGlyph> glyphs_;
  std::vector<std::uint8_t> pixels_;
  int shelf_x_ = 0;
  int shelf_y_ = 0;
  int shelf_height_ = 0;
  bool full_ = false;
  std::uint64_t pixels_version_ = 0;
  std::uint64_t rasterised_ = 0;
  std::uint64_t refills_ = 0;
};

} // namespace quorvel::desktop

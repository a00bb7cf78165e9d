#pragma once
// The terminal glyphs of a window: the glyph cache of the current pixel size and the OpenGL
// texture its pixels go to. Window thread only, with the window's OpenGL context current for
// the texture's calls.
//
//     before a frame:     GlyphCache& cache = glyphs.begin_frame(glyph_pixel_size(...));
//     while drawing:      PanePainting{faces, &cache, glyphs.texture()}
//     before rendering:   glyphs.upload();

#include "quorvel/desktop/pane/glyph_cache.h"

#include <imgui.h>

#include <cstdint>
#include <memory>

namespace quorvel::desktop {

// The pixels of terminal text: the font size in points, times the app's text size in percent
// over 100, times the framebuffer's pixels per window unit.
float glyph_pixel_size(float font_size, float text_size_percent, float framebuffer_scale);

// An OpenGL texture holding a glyph cache's pixels.
class GlyphTexture {
public:
  GlyphTexture() = default;
  ~GlyphTexture();
  GlyphTexture(const GlyphTexture&) = delete;
  GlyphTexture& operator=(const GlyphTexture&) = delete;

  // The texture, made on first use.
  ImTextureID texture();
  // The cache's pixels, sent when they changed since they were last sent.
  void upload(const GlyphCache& cache);
  // The next upload sends the pixels whatever they are (they belong to another cache).
  void forget() { sent_ = false; }

private:
  unsigned name_ = 0;
  bool sent_ = false;
  std::uint64_t sent_version_ = 0;
};

class TerminalGlyphs {
public:
  explicit TerminalGlyphs(TerminalFaceFiles files = debian_terminal_faces(),
                          FaceFinder finder = system_face_for);

  // At the start of a frame: the cache for `pixel_size` (a new one when the size changed), a
  // texture that filled up in the last frame emptied.
  GlyphCache& begin_frame(float pixel_size);
  // None before the first frame.
  GlyphCache* cache() { return cache_.get(); }
  ImTextureID texture() { return texture_.texture(); }
  // After the frame is built and before it is rendered.
  void upload();

private:
  TerminalFaceFiles files_;
  FaceFinder finder_;
  std::unique_ptr<GlyphCache> cache_;
  GlyphTexture texture_;
};

} // namespace quorvel::desktop

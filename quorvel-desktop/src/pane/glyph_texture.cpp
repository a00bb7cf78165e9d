/*
 * Copies the glyph cache's pixels into an OpenGL texture that ImGui can draw with, so a current GL
 * context is needed. In a frame, begin_frame picks the cache for the pixel size, glyphs are looked
 * up in it, and upload then sends the pixels if their version changed.
 */
#include "quorvel/desktop/pane/glyph_texture.h"

#include <GL/gl.h>

#include <cstdint>
#include <utility>

namespace quorvel::desktop {

// A font size of 14 at 150 percent on a framebuffer scale of 2 gives 42 pixels.
float glyph_pixel_size(float font_size, float text_size_percent, float framebuffer_scale) {
  return font_size * text_size_percent / 100.0f * framebuffer_scale;
}

GlyphTexture::~GlyphTexture() {
  if (name_ != 0) {
    glDeleteTextures(1, &name_);
  }
}

ImTextureID GlyphTexture::texture() {
  if (name_ == 0) {
    GLint bound = 0;
    // The binding found here is put back below, so creating the texture does not disturb other
    // drawing.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  }
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name_)); // NOLINT: ImGui's id
}

void GlyphTexture::upload(const GlyphCache& cache) {
  // Makes sure name_ exists before it is bound below.
  texture();
  if (sent_ && sent_version_ == cache.pixels_version()) {
    return;
  }
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, name_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, cache.texture_size(), cache.texture_size(), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, cache.pixels().data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  sent_ = true;
  sent_version_ = cache.pixels_version();
}

TerminalGlyphs::TerminalGlyphs(TerminalFaceFiles files, FaceFinder finder)
    : files_(std::move(files)), finder_(std::move(finder)) {}

GlyphCache& TerminalGlyphs::begin_frame(float pixel_size) {
  // A new size replaces the cache, which invalidates references returned by earlier calls.
  // Versions count within one cache, so they cannot be compared across the change.
  if (cache_ == nullptr || cache_->pixel_size() != pixel_size) {
    cache_ = std::make_unique<GlyphCache>(files_, pixel_size, finder_);
    texture_.forget();
  }
  cache_->begin_frame();
  return *cache_;
}

void TerminalGlyphs::upload() {
  if (cache_ != nullptr) {
    texture_.upload(*cache_);
  }
}

} // namespace quorvel::desktop

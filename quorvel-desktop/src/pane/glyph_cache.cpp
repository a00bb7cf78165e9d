/*
 * Turns characters into positioned glyphs backed by one square RGBA pixel buffer, filled left to
 * right in rows called shelves. A lookup goes from the glyph map to the choice of a face, then to
 * rasterising and placing, and the result is kept under character and face. When a bitmap no
 * longer fits, a flag is raised and the buffer is emptied at the next begin_frame, which therefore
 * has to run before a frame's lookups. Changes to the pixels raise a version number that tells an
 * uploader when to send them again.
 */
#include "quorvel/desktop/pane/glyph_cache.h"

#include <algorithm>
#include <cstring>

namespace quorvel::desktop {

namespace {

constexpr const char* DEJAVU_FOLDER = "/usr/share/fonts/truetype/dejavu/";
constexpr char32_t REPLACEMENT = U'\uFFFD';
// Empty pixels between glyphs, so that sampling one never bleeds into its neighbour.
constexpr int GLYPH_GAP = 1;

// The face sits above the low 32 bits, which char32_t can fill completely, so no two pairs
// collide: face value 1 with U+0041 gives 0x100000041.
std::uint64_t glyph_key(char32_t c, GlyphFace face) {
  return (static_cast<std::uint64_t>(face) << 32) | c;
}

} // namespace

TerminalFaceFiles debian_terminal_faces() {
  const std::filesystem::path folder(DEJAVU_FOLDER);
  return {{folder / "DejaVuSansMono.ttf", 0},
          {folder / "DejaVuSansMono-Bold.ttf", 0},
          {folder / "DejaVuSansMono-Oblique.ttf", 0},
          {folder / "DejaVuSansMono-BoldOblique.ttf", 0}};
}

GlyphCache::GlyphCache(const TerminalFaceFiles& files, float pixel_size, FaceFinder finder,
                       int texture_size)
    : pixel_size_(pixel_size), texture_size_(std::max(1, texture_size)), finder_(std::move(finder)),
      pixels_(static_cast<std::size_t>(texture_size_) * texture_size_ * 4, 0) {
  // This order has to match the numeric values of GlyphFace, because face_for casts a face
  // straight to an index. A file that fails to open leaves its slot empty, and lookups pass on to
  // the next source.
  const FaceFile* in_order[] = {&files.regular, &files.bold, &files.italic, &files.bold_italic};
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto face = FontFace::open(in_order[i]->path, in_order[i]->index, pixel_size)) {
      faces_[i].emplace(std::move(*face));
    }
  }
}

float GlyphCache::ascender() const {
  return faces_[0] ? faces_[0]->ascender() : pixel_size_ * 0.8f;
}

float GlyphCache::line_height() const {
  return faces_[0] ? faces_[0]->line_height() : pixel_size_;
}

// Returns a pointer into faces the cache owns, or null when no source has the character.
const FontFace* GlyphCache::face_for(char32_t c, GlyphFace face) {
  const auto& own = faces_[static_cast<std::size_t>(face)];
  if (own && own->has_character(c)) {
    return &*own;
  }
  // A bold or italic face without the character: the regular one, then the system's.
  if (faces_[0] && faces_[0]->has_character(c)) {
    return &*faces_[0];
  }
  // The finder's answer is kept per character whatever the style, null included, so a costly
  // search is not repeated for a character nobody has.
  if (const auto known = found_for_.find(c); known != found_for_.end()) {
    return known->second;
  }
  const FontFace* found = nullptr;
  if (finder_) {
    if (const auto file = finder_(c)) {
      // Characters found in the same file and index share one opened face.
      auto& slot = found_faces_[{file->path, file->index}];
      if (!slot) {
        if (auto opened = FontFace::open(file->path, file->index, pixel_size_)) {
          slot = std::make_unique<FontFace>(std::move(*opened));
        }
      }
      if (slot && slot->has_character(c)) {
        found = slot.get();
      }
    }
  }
  found_for_.emplace(c, found);
  return found;
}

// Emptying waits for this point because glyphs returned earlier in a frame still hold coordinates
// into the old pixels.
void GlyphCache::begin_frame() {
  if (full_) {
    empty_texture();
  }
}

// The map goes together with the pixels, since its entries point into them. Opened faces and
// finder answers stay.
void GlyphCache::empty_texture() {
  full_ = false;
  glyphs_.clear();
  std::fill(pixels_.begin(), pixels_.end(), 0);
  shelf_x_ = 0;
  shelf_y_ = 0;
  shelf_height_ = 0;
  ++refills_;
  ++pixels_version_;
}

CachedGlyph GlyphCache::place(const RasterGlyph& raster) {
  CachedGlyph glyph;
  glyph.colour = raster.colour;
  glyph.advance = raster.advance;
  // A bitmap without pixels still carries its advance. One larger than the whole texture returns
  // here without raising full_, as emptying would never make room for it.
  if (raster.width == 0 || raster.height == 0 || raster.width > texture_size_ ||
      raster.height > texture_size_) {
    return glyph;
  }
  // With a texture of 64, a shelf filled to 60 and a bitmap 8 wide, 68 exceeds 64, so a new shelf
  // starts below the tallest glyph of this one.
  if (shelf_x_ + raster.width > texture_size_) {
    shelf_y_ += shelf_height_ + GLYPH_GAP;
    shelf_x_ = 0;
    shelf_height_ = 0;
  }
  if (shelf_y_ + raster.height > texture_size_) {
    full_ = true;
    return glyph;
  }
  const int x = shelf_x_;
  const int y = shelf_y_;
  for (int row = 0; row < raster.height; ++row) {
    std::memcpy(&pixels_[(static_cast<std::size_t>(y + row) * texture_size_ + x) * 4],
                &raster.rgba[static_cast<std::size_t>(row) * raster.width * 4],
                static_cast<std::size_t>(raster.width) * 4);
  }
  shelf_x_ += raster.width + GLYPH_GAP;
  shelf_height_ = std::max(shelf_height_, raster.height);
  ++pixels_version_;
  const auto size = static_cast<float>(texture_size_);
  glyph.empty = false;
  glyph.uv0 = {static_cast<float>(x) / size, static_cast<float>(y) / size};
  glyph.uv1 = {static_cast<float>(x + raster.width) / size,
               static_cast<float>(y + raster.height) / size};
  glyph.x0 = static_cast<float>(raster.left);
  glyph.y0 = static_cast<float>(-raster.top);
  glyph.x1 = glyph.x0 + static_cast<float>(raster.width);
  glyph.y1 = glyph.y0 + static_cast<float>(raster.height);
  return glyph;
}

CachedGlyph GlyphCache::glyph(char32_t c, GlyphFace face) {
  const std::uint64_t key = glyph_key(c, face);
  if (const auto cached = glyphs_.find(key); cached != glyphs_.end()) {
    return cached->second;
  }
  const FontFace* source = face_for(c, face);
  if (source == nullptr) {
    // No face has it: the replacement character stands in, once looked up under its own key.
    CachedGlyph stand_in =
        c == REPLACEMENT ? CachedGlyph{} : glyph(REPLACEMENT, GlyphFace::Regular);
    glyphs_.emplace(key, stand_in);
    return stand_in;
  }
  CachedGlyph placed;
  if (const auto raster = source->rasterise(c)) {
    ++rasterised_;
    placed = place(*raster);
    if (full_ && placed.empty && raster->width > 0 && raster->height > 0) {
      // Not kept: it is asked for again once the texture has room.
      return placed;
    }
  }
  // A failed rasterising is kept too, as an empty glyph, and is not tried again until the texture
  // is emptied.
  glyphs_.emplace(key, placed);
  return placed;
}

} // namespace quorvel::desktop

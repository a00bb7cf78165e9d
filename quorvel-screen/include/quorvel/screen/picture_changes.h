#pragma once
// What changed on the screen since the last picture sent, in blocks of 64 by 64 pixels.
//
// The kept picture is a copy of what the viewer has; each block remembers the JPEG quality it
// was last sent at. A new picture is compared row by row (one comparison per unchanged row),
// a differing row block column by block column; changed blocks are copied into the kept
// picture and turned into rectangles: a run of marked blocks in one row of blocks is one
// rectangle, which grows downwards over the next rows of blocks with the same left edge and
// width, but never across a row of blocks whose index is a multiple of 4 (so rectangles are
// at most 256 pixels tall). Refinement marks blocks sent below high quality again once the
// screen stands still.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::screen {

inline constexpr std::uint32_t BLOCK_SIZE = 64;
// Blocks sent at this quality or lower are sent again, at REFINED_QUALITY, while the screen
// stands still.
inline constexpr int REFINE_BELOW_OR_AT = 91;
inline constexpr int REFINED_QUALITY = 92;

// Pixels of 4 bytes (blue, green, red and an ignored byte), rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * 4; }
};

struct Rectangle {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// Blocks per row and rows of blocks of a picture: its sides divided by 64, rounded up.
constexpr std::uint32_t blocks_across(std::uint32_t pixels) {
  return (pixels + BLOCK_SIZE - 1) / BLOCK_SIZE;
}

class KeptPicture {
public:
  // Compares `picture` with the kept one at quality `quality`. Without a kept picture, or
  // one of another size, `picture` is kept whole and every block is changed. Each changed
  // block's quality becomes `quality`. Returns the changed rectangles.
  std::vector<Rectangle> take_changes(const Picture& picture, int quality);

  // Marks, in row-major order, up to `budget` blocks whose quality is REFINE_BELOW_OR_AT or
  // lower, sets them to REFINED_QUALITY and returns their rectangles (none when every block
  // is already refined or nothing is kept).
  std::vector<Rectangle> take_refinement(std::size_t budget);

  // Forgets the kept picture, so that the next one is whole.
  void forget();

  bool empty() const { return picture_.pixels.empty(); }
  const Picture& picture() const { return picture_; }
  std::size_t block_count() const { return qualities_.size(); }
  int block_quality(std::size_t index) const { return qualities_[index]; }

private:
  std::vector<Rectangle> rectangles_of(const std::vector<bool>& marked) const;

  Picture picture_;
  std::uint32_t columns_ = 0;
  std::uint32_t rows_ = 0;
  // Row-major, one per block.
  std::vector<int> qualities_;
};

} // namespace quorvel::screen

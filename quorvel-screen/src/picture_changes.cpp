#include "quorvel/screen/picture_changes.h"

#include <algorithm>
#include <cstring>

namespace quorvel::screen {
namespace {

// Rectangles never grow across a row of blocks whose index is a multiple of this.
constexpr std::uint32_t ROWS_PER_RECTANGLE = 4;
constexpr std::size_t BLOCK_ROW_BYTES = std::size_t{BLOCK_SIZE} * 4;

} // namespace

std::vector<Rectangle> KeptPicture::take_changes(const Picture& picture, int quality) {
  if (empty() || picture_.width != picture.width || picture_.height != picture.height) {
    picture_ = picture;
    columns_ = blocks_across(picture.width);
    rows_ = blocks_across(picture.height);
    qualities_.assign(std::size_t{columns_} * rows_, quality);
    return rectangles_of(std::vector<bool>(qualities_.size(), true));
  }
  std::vector<bool> marked(qualities_.size(), false);
  const std::size_t row_bytes = picture.row_bytes();
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* kept = picture_.pixels.data() + y * row_bytes;
    const std::uint8_t* now = picture.pixels.data() + y * row_bytes;
    if (std::memcmp(kept, now, row_bytes) == 0) {
      continue;
    }
    const std::size_t block_row = y / BLOCK_SIZE;
    for (std::uint32_t column = 0; column < columns_; ++column) {
      const std::size_t start = column * BLOCK_ROW_BYTES;
      const std::size_t length = std::min(BLOCK_ROW_BYTES, row_bytes - start);
      if (std::memcmp(kept + start, now + start, length) != 0) {
        std::memcpy(kept + start, now + start, length);
        marked[block_row * columns_ + column] = true;
      }
    }
  }
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) {
      qualities_[i] = quality;
    }
  }
  return rectangles_of(marked);
}

std::vector<Rectangle> KeptPicture::take_refinement(std::size_t budget) {
  std::vector<bool> marked(qualities_.size(), false);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < qualities_.size() && taken < budget; ++i) {
    if (qualities_[i] <= REFINE_BELOW_OR_AT) {
      qualities_[i] = REFINED_QUALITY;
      marked[i] = true;
      ++taken;
    }
  }
  if (taken == 0) {
    return {};
  }
  return rectangles_of(marked);
}

void KeptPicture::forget() {
  picture_ = {};
  columns_ = 0;
  rows_ = 0;
  qualities_.clear();
}

std::vector<Rectangle> KeptPicture::rectangles_of(const std::vector<bool>& marked) const {
  std::vector<Rectangle> done;
  // Rectangles of the row of blocks just above, which a run of this row may extend.
  std::vector<Rectangle> open;
  for (std::uint32_t row = 0; row < rows_; ++row) {
    const std::uint32_t top = row * BLOCK_SIZE;
    const std::uint32_t height = std::min(BLOCK_SIZE, picture_.height - top);
    std::vector<Rectangle> current;
    for (std::uint32_t column = 0; column < columns_;) {
      if (!marked[std::size_t{row} * columns_ + column]) {
        ++column;
        continue;
      }
      std::uint32_t end = column;
      while (end < columns_ && marked[std::size_t{row} * columns_ + end]) {
        ++end;
      }
      const std::uint32_t left = column * BLOCK_SIZE;
      const std::uint32_t width = std::min(end * BLOCK_SIZE, picture_.width) - left;
      Rectangle run{left, top, width, height};
      if (row % ROWS_PER_RECTANGLE != 0) {
        auto above = std::find_if(open.begin(), open.end(), [&](const Rectangle& r) {
          return r.x == run.x && r.width == run.width;
        });
        if (above != open.end()) {
          run = *above;
          run.height += height;
          open.erase(above);
        }
      }
      current.push_back(run);
      column = end;
    }
    done.insert(done.end(), open.begin(), open.end());
    open = std::move(current);
  }
  done.insert(done.end(), open.begin(), open.end());
  return done;
}

} // namespace quorvel::screen

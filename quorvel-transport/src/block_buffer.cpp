/*
 * Keeps a run of a byte stream, from begin_ to end_, in blocks of fixed capacity addressed by
 * stream offset. Bytes enter at the back through append, can be looked at in place through pieces,
 * and leave at the front through release_until, which take also calls for what it has copied.
 * Emptied blocks go back to the pool, when there is one, for a later append.
 */
#include "block_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quorvel::transport::detail {

namespace {
// A new block starts only where the one before is full, so blocks start at 0, FIRST_BLOCK
// and every BLOCK bytes after it: a block's place follows from an offset in it.
std::uint64_t block_number(std::uint64_t offset) {
  // At FIRST_BLOCK this gives 1, and at FIRST_BLOCK + BLOCK it gives 2.
  return offset < FIRST_BLOCK ? 0 : 1 + (offset - FIRST_BLOCK) / BLOCK;
}

// What a block starting at `start` holds when full, whatever room its vector has.
std::size_t capacity_of(std::uint64_t start) {
  return start == 0 ? FIRST_BLOCK : BLOCK;
}
} // namespace

std::vector<std::uint8_t> BlockPool::take() {
  if (kept_.empty()) {
    std::vector<std::uint8_t> block;
    block.reserve(BLOCK);
    return block;
  }
  std::vector<std::uint8_t> block = std::move(kept_.back());
  kept_.pop_back();
  return block;
}

void BlockPool::give(std::vector<std::uint8_t> block) {
  // A block with less room than BLOCK is freed instead, so one handed out by take can be filled
  // without reallocating.
  if (block.capacity() >= BLOCK && kept_.size() < MAX_KEPT) {
    block.clear();
    kept_.push_back(std::move(block));
  }
}

void BlockBuffer::append(base::ByteView data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == capacity_of(blocks_.back().start)) {
      Block block;
      block.start = end_;
      if (end_ == 0) {
        block.bytes.reserve(FIRST_BLOCK);
      } else if (pool_ != nullptr) {
        block.bytes = pool_->take();
      } else {
        block.bytes.reserve(BLOCK);
      }
      blocks_.push_back(std::move(block));
    }
    Block& last = blocks_.back();
    std::size_t n = std::min(data.size(), capacity_of(last.start) - last.bytes.size());
    last.bytes.insert(last.bytes.end(), data.begin(),
                      data.begin() + static_cast<std::ptrdiff_t>(n));
    end_ += n;
    data = data.subspan(n);
  }
}

std::size_t BlockBuffer::block_of(std::uint64_t offset) const {
  assert(offset >= begin_ && offset < end_ && "offset outside the kept bytes");
  // Released blocks leave the front, so the number is made relative to it: with block 3 in front,
  // an offset in block 5 gives index 2.
  auto index = static_cast<std::size_t>(block_number(offset) - block_number(blocks_.front().start));
  assert(blocks_[index].start <= offset &&
         offset < blocks_[index].start + blocks_[index].bytes.size());
  return index;
}

std::size_t BlockBuffer::pieces(std::uint64_t from, std::span<ngtcp2_vec> out) const {
  if (from >= end_ || out.empty()) {
    return 0;
  }
  std::size_t count = 0;
  for (std::size_t index = block_of(from); index < blocks_.size() && count < out.size(); ++index) {
    const Block& block = blocks_[index];
    // Only the first piece can start inside a block; after it `from` equals the next block's start
    // and skip is 0.
    std::size_t skip = static_cast<std::size_t>(from - block.start);
    out[count].base = const_cast<std::uint8_t*>(block.bytes.data()) + skip;
    out[count].len = block.bytes.size() - skip;
    from += out[count].len;
    ++count;
  }
  return count;
}

std::size_t BlockBuffer::take(std::span<std::uint8_t> out) {
  std::size_t taken = 0;
  while (taken < out.size() && begin_ < end_) {
    const Block& front = blocks_.front();
    std::size_t skip = static_cast<std::size_t>(begin_ - front.start);
    std::size_t n = std::min(out.size() - taken, front.bytes.size() - skip);
    std::memcpy(out.data() + taken, front.bytes.data() + skip, n);
    taken += n;
    release_until(begin_ + n);
  }
  return taken;
}

void BlockBuffer::release_until(std::uint64_t offset) {
  // begin_ never moves back or past end_: with 10 to 50 kept, 5 leaves it at 10 and 80 sets it to
  // 50.
  begin_ = std::max(begin_, std::min(offset, end_));
  while (!blocks_.empty()) {
    const Block& front = blocks_.front();
    // Dropping a partly filled block would start the next one off the boundaries that block_number
    // relies on.
    bool full = front.bytes.size() == capacity_of(front.start);
    std::uint64_t block_end = front.start + front.bytes.size();
    // The last block stays while it can take more bytes, even when all of it is released.
    if (block_end > begin_ || (!full && blocks_.size() == 1)) {
      break;
    }
    if (pool_ != nullptr) {
      pool_->give(std::move(blocks_.front().bytes));
    }
    blocks_.pop_front();
  }
}

} // namespace quorvel::transport::detail

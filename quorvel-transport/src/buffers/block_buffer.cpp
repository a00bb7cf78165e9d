#include "buffers/block_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quorvel::transport::detail {

namespace {
// The room of a block that starts at `end`: a stream's first block is small; one that starts
// a buffer emptied since holds the bytes appended (a watch's next answer, say) in whole small
// blocks, up to a full block; any other is a full block.
std::size_t new_block_capacity(std::uint64_t end, bool emptied, std::size_t appended) {
  if (end == 0) {
    return FIRST_BLOCK;
  }
  if (emptied) {
    return std::min(BLOCK, (appended + FIRST_BLOCK - 1) / FIRST_BLOCK * FIRST_BLOCK);
  }
  return BLOCK;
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
  if (block.capacity() >= BLOCK && kept_.size() < MAX_KEPT) {
    block.clear();
    kept_.push_back(std::move(block));
  }
}

void BlockBuffer::append_shared(std::shared_ptr<const base::Bytes> bytes, std::size_t length) {
  length = std::min(length, bytes->size());
  if (length == 0) {
    return;
  }
  Block block;
  block.start = end_;
  block.capacity = length;
  block.shared = std::move(bytes);
  blocks_.push_back(std::move(block));
  end_ += length;
}

void BlockBuffer::append(base::ByteView data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity) {
      Block block;
      block.start = end_;
      block.capacity = new_block_capacity(end_, empty(), data.size());
      if (block.capacity == BLOCK && pool_ != nullptr) {
        block.bytes = pool_->take();
      } else {
        block.bytes.reserve(block.capacity);
      }
      blocks_.push_back(std::move(block));
    }
    Block& last = blocks_.back();
    std::size_t n = std::min(data.size(), last.capacity - last.bytes.size());
    last.bytes.insert(last.bytes.end(), data.begin(),
                      data.begin() + static_cast<std::ptrdiff_t>(n));
    end_ += n;
    data = data.subspan(n);
  }
}

std::size_t BlockBuffer::block_of(std::uint64_t offset) const {
  assert(offset >= begin_ && offset < end_ && "offset outside the kept bytes");
  auto holds = [&](std::size_t index) {
    const Block& block = blocks_[index];
    return block.start <= offset && offset < block.start + block.size();
  };
  // A send asks for the block it asked for last or the next one, packet after packet: those
  // are looked at before a search.
  for (std::size_t index = found_; index < blocks_.size() && index <= found_ + 1; ++index) {
    if (holds(index)) {
      found_ = index;
      return index;
    }
  }
  // Blocks start where the bytes stood when they were made, after a release too: the last
  // block that starts at or before `offset`.
  std::size_t after = 0;
  std::size_t past = blocks_.size();
  while (after < past) {
    const std::size_t middle = after + (past - after) / 2;
    if (offset < blocks_[middle].start) {
      past = middle;
    } else {
      after = middle + 1;
    }
  }
  const std::size_t index = after - 1;
  assert(holds(index));
  found_ = index;
  return index;
}

std::size_t BlockBuffer::pieces(std::uint64_t from, std::span<ngtcp2_vec> out) const {
  if (from >= end_ || out.empty()) {
    return 0;
  }
  std::size_t count = 0;
  for (std::size_t index = block_of(from); index < blocks_.size() && count < out.size(); ++index) {
    const Block& block = blocks_[index];
    std::size_t skip = static_cast<std::size_t>(from - block.start);
    // The library only reads the bytes it is given.
    out[count].base = const_cast<std::uint8_t*>(block.data()) + skip;
    out[count].len = block.size() - skip;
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
    std::size_t n = std::min(out.size() - taken, front.size() - skip);
    std::memcpy(out.data() + taken, front.data() + skip, n);
    taken += n;
    release_until(begin_ + n);
  }
  return taken;
}

void BlockBuffer::release_until(std::uint64_t offset) {
  begin_ = std::max(begin_, std::min(offset, end_));
  while (!blocks_.empty()) {
    const Block& front = blocks_.front();
    if (front.start + front.size() > begin_) {
      break;
    }
    if (pool_ != nullptr && !front.shared) {
      pool_->give(std::move(blocks_.front().bytes));
    }
    blocks_.pop_front();
    found_ = found_ > 0 ? found_ - 1 : 0;
  }
}

} // namespace quorvel::transport::detail

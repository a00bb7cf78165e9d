#include "quorvel/agent/terminal_sessions/output_ring.h"

#include <algorithm>
#include <cstring>

namespace quorvel::agent {

void OutputRing::append(base::ByteView bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() >= limit_) {
    // Only the newest `limit_` of them stay.
    dropped_ += size_ + (bytes.size() - limit_);
    store_.assign(bytes.end() - static_cast<std::ptrdiff_t>(limit_), bytes.end());
    head_ = 0;
    size_ = limit_;
    return;
  }
  if (store_.size() < limit_) {
    if (size_ + bytes.size() <= limit_) {
      store_.insert(store_.end(), bytes.begin(), bytes.end());
      size_ += bytes.size();
      return;
    }
    store_.resize(limit_);
  }
  // A ring from here on: the bytes go after the newest, wrapping at the end of the store.
  std::size_t tail = (head_ + size_) % limit_;
  const std::size_t first = std::min(bytes.size(), limit_ - tail);
  std::memcpy(store_.data() + tail, bytes.data(), first);
  std::memcpy(store_.data(), bytes.data() + first, bytes.size() - first);
  const std::size_t grown = size_ + bytes.size();
  if (grown > limit_) {
    const std::size_t excess = grown - limit_;
    head_ = (head_ + excess) % limit_;
    dropped_ += excess;
    size_ = limit_;
  } else {
    size_ = grown;
  }
}

std::size_t OutputRing::copy_out(std::size_t offset, std::span<std::uint8_t> into) const {
  if (offset >= size_) {
    return 0;
  }
  const std::size_t count = std::min(into.size(), size_ - offset);
  if (count == 0) {
    return 0;
  }
  // Before the store is a ring, `head_` is 0 and the kept bytes do not wrap.
  const std::size_t start = store_.size() < limit_ ? offset : (head_ + offset) % limit_;
  const std::size_t first = std::min(count, store_.size() - start);
  std::memcpy(into.data(), store_.data() + start, first);
  std::memcpy(into.data() + first, store_.data(), count - first);
  return count;
}

} // namespace quorvel::agent

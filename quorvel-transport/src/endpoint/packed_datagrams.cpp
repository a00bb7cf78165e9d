/*
 * Moves datagrams through shared blocks: the queue copies each one in, hands out runs of views,
 * and the sending side counts its way through those runs. A run shares ownership of the blocks its
 * views point into, so they stay valid after the queue has moved on. When the last share of a
 * standard-size block goes, its deleter puts the bytes on the shelf, where the queue looks before
 * it allocates. The shelf is the only state here with a lock.
 */
#include "endpoint/packed_datagrams.h"

#include <algorithm>
#include <cstring>

namespace quorvel::transport::detail {

std::vector<base::Bytes> DatagramRun::cut() const {
  std::vector<base::Bytes> datagrams;
  datagrams.reserve(views_.size());
  for (const base::ByteView view : views_) {
    datagrams.emplace_back(view.begin(), view.end());
  }
  return datagrams;
}

void DatagramRun::keep_first(std::size_t kept) {
  if (kept < views_.size()) {
    // Only the views shrink; the run keeps its share of every block, even one that held nothing
    // but forgotten datagrams.
    views_.resize(kept);
  }
}

std::unique_ptr<std::uint8_t[]> BlockShelf::take() {
  const std::scoped_lock lock(mu_);
  if (kept_.empty()) {
    return nullptr;
  }
  std::unique_ptr<std::uint8_t[]> block = std::move(kept_.back());
  kept_.pop_back();
  return block;
}

void BlockShelf::put(std::unique_ptr<std::uint8_t[]> block) {
  {
    const std::scoped_lock lock(mu_);
    if (kept_.size() < KEPT_BLOCKS) {
      kept_.push_back(std::move(block));
      return;
    }
  }
  // Freed outside the lock.
  block.reset();
}

std::size_t BlockShelf::kept() const {
  const std::scoped_lock lock(mu_);
  return kept_.size();
}

namespace {

// Hands the block back to its shelf when the last share of it goes.
struct ShelvedBlock {
  // Owning the shelf lets a block come back after the queue that made it is gone.
  std::shared_ptr<BlockShelf> shelf;
  void operator()(std::uint8_t* bytes) const { shelf->put(std::unique_ptr<std::uint8_t[]>(bytes)); }
};

} // namespace

std::shared_ptr<std::uint8_t[]> PackedDatagrams::new_block(std::size_t room) {
  if (room > BLOCK_BYTES) {
    // A datagram larger than a block has one of its own, never shelved.
    return std::make_shared_for_overwrite<std::uint8_t[]>(room);
  }
  if (!shelf_) {
    shelf_ = std::make_shared<BlockShelf>();
  }
  std::unique_ptr<std::uint8_t[]> bytes = shelf_->take();
  if (!bytes) {
    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(BLOCK_BYTES);
  }
  return {bytes.release(), ShelvedBlock{shelf_}};
}

void PackedDatagrams::push(base::ByteView head, base::ByteView body) {
  const std::size_t size = head.size() + body.size();
  // A datagram never spans two blocks: with 65,000 of 65,536 bytes used, one of 1,200 bytes opens
  // a new block and the last 536 stay unused.
  if (blocks_.empty() || blocks_.back().room - blocks_.back().used < size) {
    const std::size_t room = std::max(BLOCK_BYTES, size);
    blocks_.push_back(Block{new_block(room), room, 0});
  }
  Block& block = blocks_.back();
  std::uint8_t* at = block.bytes.get() + block.used;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) {
    std::memcpy(at, head.data(), head.size());
  }
  if (!body.empty()) {
    std::memcpy(at + head.size(), body.data(), body.size());
  }
  block.used += size;
  entries_.push_back(Entry{base::ByteView(at, size), first_block_ + blocks_.size() - 1});
}

DatagramRun PackedDatagrams::take(std::size_t most) {
  DatagramRun run;
  const std::size_t taken = std::min(most, entries_.size());
  if (taken == 0) {
    return run;
  }
  run.views_.reserve(taken);
  const std::uint64_t first = entries_.front().block;
  std::uint64_t last = first;
  for (std::size_t i = 0; i < taken; ++i) {
    run.views_.push_back(entries_.front().view);
    last = entries_.front().block;
    entries_.pop_front();
  }
  // Block numbers keep counting as blocks leave, so the index is relative: with first_block_ at 5,
  // block 7 is blocks_[2].
  for (std::uint64_t b = first; b <= last; ++b) {
    run.blocks_.emplace_back(blocks_[b - first_block_].bytes);
  }
  // Blocks before the one the next datagram lies in hold nothing the queue still needs; the
  // last block stays to take the datagrams to come.
  const std::uint64_t needed =
      entries_.empty() ? first_block_ + blocks_.size() - 1 : entries_.front().block;
  while (first_block_ < needed) {
    blocks_.pop_front();
    ++first_block_;
  }
  return run;
}

std::size_t DatagramsToSend::add(DatagramRun run, std::size_t most) {
  run.keep_first(most);
  const std::size_t added = run.size();
  // An empty run is never queued, as front() and pop_front() rely on the first run having a
  // datagram left.
  if (added > 0) {
    count_ += added;
    runs_.push_back(std::move(run));
  }
  return added;
}

void DatagramsToSend::pop_front() {
  // Needs a datagram in the queue: the count is unsigned and would wrap below zero.
  --count_;
  if (++front_ == runs_.front().size()) {
    runs_.pop_front();
    front_ = 0;
  }
}

void DatagramsToSend::clear() {
  while (!runs_.empty()) {
    runs_.pop_front();
  }
  front_ = 0;
  count_ = 0;
}

} // namespace quorvel::transport::detail

#pragma once
// Stream bytes in blocks that never move once written.
//
// A send stream's bytes must stay where they are from the moment the QUIC library is given
// them until the peer acknowledges them, so data is appended into blocks that are never
// reallocated and released only from the front. Positions are absolute stream offsets. The
// first block of a stream is small, so a thousand streams with a few bytes each stay cheap,
// and a block goes as soon as all of its bytes are released, a last one that could take more
// too: a stream that waits between bursts (a watch between its answers) holds no block, and
// the block that starts its next burst is sized to that burst's first bytes.
//
// Full-size blocks go back to a BlockPool when released and come from it again: a bulk
// stream takes and releases a block every few dozen packets, and memory fresh from the
// allocator (which hands freed blocks back to the system) costs a page fault and a page of
// zeros for every 4 KiB of stream data.
//
// Bytes that others hold too and nobody changes (`append_shared`) are kept where they are, in a
// block of their own that shares them: a frame written to a thousand streams is then held once,
// and costs none of them a block of its own or a copy.

#include "quorvel/base/bytes.h"
#include "quorvel/base/ring_queue.h"

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::transport::detail {

inline constexpr std::size_t FIRST_BLOCK = 4096;
inline constexpr std::size_t BLOCK = 64 * 1024;

// Released full-size blocks, kept for the next append of any buffer that shares the pool.
// Used on one strand, like the buffers.
class BlockPool {
public:
  // At most this many blocks wait in the pool; more are freed.
  static constexpr std::size_t MAX_KEPT = 16;

  // An empty vector with room for BLOCK bytes.
  std::vector<std::uint8_t> take();
  void give(std::vector<std::uint8_t> block);
  std::size_t kept() const { return kept_.size(); }

private:
  std::vector<std::vector<std::uint8_t>> kept_;
};

class BlockBuffer {
public:
  // Without a pool, blocks are allocated and freed each time. The pool must outlive the
  // buffer's appends and releases.
  explicit BlockBuffer(BlockPool* pool = nullptr) : pool_(pool) {}

  // Offsets of the first byte kept and one past the last.
  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }

  void append(base::ByteView data);
  // Keeps the first `length` bytes of `bytes` (at most their size) without copying them; the
  // buffer shares them until they are released.
  void append_shared(std::shared_ptr<const base::Bytes> bytes, std::size_t length);
  // Pieces of the bytes from `from` to the end, at most `out.size()` of them; returns how
  // many were filled. `from` must lie between begin() and end().
  std::size_t pieces(std::uint64_t from, std::span<ngtcp2_vec> out) const;
  // Copies bytes from the front into `out` and releases them; returns the count.
  std::size_t take(std::span<std::uint8_t> out);
  // Releases everything before `offset` (at most end()).
  void release_until(std::uint64_t offset);

private:
  struct Block {
    std::uint64_t start = 0;
    // What it holds when full, whatever room its vector has; a shared block is full.
    std::size_t capacity = 0;
    std::vector<std::uint8_t> bytes; // room fixed at creation; empty in a shared block
    // The bytes of a shared block, its first `capacity` of them; null in an owned one.
    std::shared_ptr<const base::Bytes> shared;

    const std::uint8_t* data() const { return shared ? shared->data() : bytes.data(); }
    std::size_t size() const { return shared ? capacity : bytes.size(); }
  };
  // The block holding `offset`, which must be kept.
  std::size_t block_of(std::uint64_t offset) const;

  BlockPool* pool_;
  base::RingQueue<Block> blocks_;
  // The index of the block that `block_of` found last, where it looks first.
  mutable std::size_t found_ = 0;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

} // namespace quorvel::transport::detail

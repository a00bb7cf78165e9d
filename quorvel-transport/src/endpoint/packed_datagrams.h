#pragma once
// Datagrams that go from one thread to another, copied back to back into blocks.
//
// A connection's datagrams are made on one thread and used on another: received ones on the
// endpoint's thread for the application's reader, offered ones on the application's threads
// for the endpoint's. A buffer per datagram would cost the making thread an allocation per
// datagram and the using thread a free, and slow ones: as the buffers are freed on the other
// thread, none comes back to the making thread's cache, and each takes the allocator's lock.
// So the making side copies each datagram into a block of 64 KiB that holds a few dozen, and
// the using side is handed views into the blocks together with a share of each block they lie
// in: a received datagram is cut into a buffer of its own on the reader's thread, an offered
// one is written from its block into its packet. A block is never written again where the
// using side may look: appends go only past the bytes handed out, and a block never grows.
//
// A block that the using side lets go of goes back to its queue's shelf, from which the making
// side fills it again. Freed and allocated anew each time, the blocks would cost the making
// thread the allocator's lock, which the freeing thread holds as often, and fresh pages from
// the system: the allocator gives the heap's free top back and the next block faults it in.

#include "quorvel/base/bytes.h"
#include "quorvel/base/ring_queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::transport::detail {

// Datagrams taken from the queue, in their order.
class DatagramRun {
public:
  std::size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  base::ByteView operator[](std::size_t i) const { return views_[i]; }
  // Forgets all datagrams but the first `kept`.
  void keep_first(std::size_t kept);
  // The datagrams, a buffer each.
  std::vector<base::Bytes> cut() const;

private:
  friend class PackedDatagrams;
  std::vector<std::shared_ptr<const std::uint8_t[]>> blocks_;
  std::vector<base::ByteView> views_;
};

// The blocks of one queue that no run holds any more, for the queue to fill again. Blocks come
// back on the using side's thread and are taken on the making side's.
class BlockShelf {
public:
  // What a queue that carries datagrams at a high rate has with the using side at once: the
  // runs of a few batches.
  static constexpr std::size_t KEPT_BLOCKS = 8;

  // A kept block of `PackedDatagrams::BLOCK_BYTES`, or none.
  std::unique_ptr<std::uint8_t[]> take();
  // Keeps the block unless the shelf is full, and frees it then.
  void put(std::unique_ptr<std::uint8_t[]> block);
  std::size_t kept() const;

private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept_; // guarded by mu_
};

// Used by one thread at a time (the received ones on the endpoint's strand, the offered ones
// under their connection's lock).
class PackedDatagrams {
public:
  static constexpr std::size_t BLOCK_BYTES = 64 * 1024;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void push(base::ByteView datagram) { push({}, datagram); }
  // A datagram of two parts, joined in the block.
  void push(base::ByteView head, base::ByteView body);
  // The oldest datagrams, at most `most`.
  DatagramRun take(std::size_t most);

private:
  struct Entry {
    base::ByteView view;
    // Which block holds it, counted from the first block the queue ever had.
    std::uint64_t block = 0;
  };
  struct Block {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t room = 0;
    std::size_t used = 0;
  };

  std::shared_ptr<std::uint8_t[]> new_block(std::size_t room);

  base::RingQueue<Entry> entries_;
  // The blocks that hold the entries; the last one takes the next datagrams.
  base::RingQueue<Block> blocks_;
  std::uint64_t first_block_ = 0;
  // Made with the first block, so that a connection that carries no datagrams holds none; shared
  // with every block, which may come back after the queue is gone.
  std::shared_ptr<BlockShelf> shelf_;
};

// Datagrams to send, in the runs they came in; used on the endpoint's strand.
class DatagramsToSend {
public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Adds the first `most` datagrams of `run`, in order; says how many that were.
  std::size_t add(DatagramRun run, std::size_t most);
  base::ByteView front() const { return runs_.front()[front_]; }
  void pop_front();
  void clear();

private:
  base::RingQueue<DatagramRun> runs_;
  // The place of the next datagram in the first run.
  std::size_t front_ = 0;
  std::size_t count_ = 0;
};

} // namespace quorvel::transport::detail

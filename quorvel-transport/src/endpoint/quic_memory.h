#pragma once
// The QUIC library's memory.
//
// The library keeps its objects of a connection in pools and sorted lists that take
// fixed-size blocks from the allocator: room for 64 streams, 64 sent packets, 64 frames, 31
// entries of each list. A connection that serves one watch uses a few hundred bytes of each
// block. A block from the process allocator is a chunk that earlier work (a handshake's
// buffers) has written to, so all of it stays resident, some 75 KiB for each connection.
//
// Here a request that needs more than a page gets whole pages of its own, from address space
// that the system backs only once written: a block costs the pages the library writes to. The
// pages of a freed block go back to the system before the block's place is handed out again.
// Smaller requests go to the process allocator, and so do zeroed ones, whose objects are
// written whole. One pool serves the whole process: runs freed by one endpoint's connections
// serve the next ones of any endpoint.

#include "quorvel/sys/page_memory.h"

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace quorvel::transport::detail {

class QuicMemory {
public:
  // The process's pool; never destroyed, as connections may be deleted on any thread until
  // the process ends.
  static QuicMemory& shared();

  QuicMemory();
  QuicMemory(const QuicMemory&) = delete;
  QuicMemory& operator=(const QuicMemory&) = delete;

  // The allocator to hand the library; valid as long as this lives.
  const ngtcp2_mem* mem() const { return &mem_; }

  void* allocate(std::size_t size);
  // Zeroed memory for `count` objects of `size`, from the process allocator whatever its
  // size; null when the product overflows.
  void* allocate_zeroed(std::size_t count, std::size_t size);
  void* reallocate(void* memory, std::size_t size);
  void release(void* memory);

  // Pages handed out in runs now, written to or not.
  std::size_t pages_in_use() const;

private:
  void* allocate_from_heap(std::size_t size);
  // Where `pages` pages start, from the freed runs of that length or the reservations; null
  // when the system has no address space left for a new reservation.
  std::byte* take_run(std::size_t pages);

  ngtcp2_mem mem_;
  const std::size_t page_;

  mutable std::mutex mu_;
  // Guarded by mu_. Runs are cut from the last reservation; a reservation too small for the
  // next run is left with its tail unused, as address space costs nothing.
  std::vector<sys::PageReservation> reservations_;
  std::size_t cut_ = 0;
  // Freed runs by their length in pages, their pages given back already.
  std::vector<std::vector<std::byte*>> free_runs_;
  std::size_t pages_in_use_ = 0;
};

} // namespace quorvel::transport::detail

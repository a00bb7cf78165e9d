#include "endpoint/quic_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quorvel::transport::detail {
namespace {

// Before every block handed out: its size, and the length of its run in pages (0: from the
// process allocator). Sixteen bytes keep what follows aligned for any object.
struct alignas(16) Prefix {
  std::size_t size = 0;
  std::size_t pages = 0;
};
static_assert(sizeof(Prefix) == 16);

// The first reservation; each next one is twice the last, up to the largest.
constexpr std::size_t FIRST_RESERVATION = 4 << 20;
constexpr std::size_t LARGEST_RESERVATION = std::size_t{1} << 30;

Prefix* prefix_of(void* memory) {
  return reinterpret_cast<Prefix*>(static_cast<std::byte*>(memory) - sizeof(Prefix));
}

void* after(Prefix* prefix) {
  return reinterpret_cast<std::byte*>(prefix) + sizeof(Prefix);
}

void* on_malloc(std::size_t size, void* user_data) {
  return static_cast<QuicMemory*>(user_data)->allocate(size);
}

void on_free(void* memory, void* user_data) {
  static_cast<QuicMemory*>(user_data)->release(memory);
}

void* on_calloc(std::size_t count, std::size_t size, void* user_data) {
  return static_cast<QuicMemory*>(user_data)->allocate_zeroed(count, size);
}

void* on_realloc(void* memory, std::size_t size, void* user_data) {
  return static_cast<QuicMemory*>(user_data)->reallocate(memory, size);
}

} // namespace

QuicMemory& QuicMemory::shared() {
  static QuicMemory& memory = *new QuicMemory;
  return memory;
}

QuicMemory::QuicMemory()
    : mem_{this, &on_malloc, &on_free, &on_calloc, &on_realloc}, page_(sys::page_size()) {}

void* QuicMemory::allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Prefix) - page_) {
    return nullptr;
  }
  const std::size_t total = size + sizeof(Prefix);
  if (total > page_) {
    const std::size_t pages = (total + page_ - 1) / page_;
    if (std::byte* run = take_run(pages); run != nullptr) {
      auto* prefix = reinterpret_cast<Prefix*>(run);
      *prefix = Prefix{size, pages};
      return after(prefix);
    }
  }
  return allocate_from_heap(size);
}

void* QuicMemory::allocate_from_heap(std::size_t size) {
  auto* prefix = static_cast<Prefix*>(std::malloc(size + sizeof(Prefix)));
  if (prefix == nullptr) {
    return nullptr;
  }
  *prefix = Prefix{size, 0};
  return after(prefix);
}

void* QuicMemory::allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    return nullptr;
  }
  const std::size_t bytes = count * size;
  if (bytes > std::numeric_limits<std::size_t>::max() - sizeof(Prefix)) {
    return nullptr;
  }
  // The library asks for zeroed memory for objects it then fills in field by field, above all
  // the connection itself (some 8 KiB): every page of such a block is written, so a run would
  // cost the rounding up to whole pages (three for the connection) where the heap costs its
  // bytes.
  void* memory = allocate_from_heap(bytes);
  if (memory != nullptr) {
    std::memset(memory, 0, bytes);
  }
  return memory;
}

void* QuicMemory::reallocate(void* memory, std::size_t size) {
  if (memory == nullptr) {
    return allocate(size);
  }
  Prefix* prefix = prefix_of(memory);
  if (prefix->pages != 0 && size <= prefix->pages * page_ - sizeof(Prefix)) {
    prefix->size = size;
    return memory;
  }
  if (prefix->pages == 0 && size <= page_ - sizeof(Prefix)) {
    auto* moved = static_cast<Prefix*>(std::realloc(prefix, size + sizeof(Prefix)));
    if (moved == nullptr) {
      return nullptr;
    }
    moved->size = size;
    return after(moved);
  }
  void* grown = allocate(size);
  if (grown == nullptr) {
    return nullptr;
  }
  std::memcpy(grown, memory, std::min(prefix->size, size));
  release(memory);
  return grown;
}

void QuicMemory::release(void* memory) {
  if (memory == nullptr) {
    return;
  }
  Prefix* prefix = prefix_of(memory);
  const std::size_t pages = prefix->pages;
  if (pages == 0) {
    std::free(prefix);
    return;
  }
  auto* run = reinterpret_cast<std::byte*>(prefix);
  // Outside the lock: the run is no one's until it is listed.
  sys::discard_pages(run, pages * page_);
  std::lock_guard lock(mu_);
  if (free_runs_.size() <= pages) {
    free_runs_.resize(pages + 1);
  }
  free_runs_[pages].push_back(run);
  pages_in_use_ -= pages;
}

std::size_t QuicMemory::pages_in_use() const {
  std::lock_guard lock(mu_);
  return pages_in_use_;
}

std::byte* QuicMemory::take_run(std::size_t pages) {
  const std::size_t bytes = pages * page_;
  std::lock_guard lock(mu_);
  if (pages < free_runs_.size() && !free_runs_[pages].empty()) {
    std::byte* run = free_runs_[pages].back();
    free_runs_[pages].pop_back();
    pages_in_use_ += pages;
    return run;
  }
  if (reservations_.empty() || reservations_.back().size() - cut_ < bytes) {
    const std::size_t next = reservations_.empty()
                                 ? FIRST_RESERVATION
                                 : std::min(reservations_.back().size() * 2, LARGEST_RESERVATION);
    base::Result<sys::PageReservation> reserved =
        sys::PageReservation::reserve(std::max(next, bytes));
    if (!reserved) {
      return nullptr;
    }
    reservations_.push_back(std::move(*reserved));
    cut_ = 0;
  }
  std::byte* run = reservations_.back().data() + cut_;
  cut_ += bytes;
  pages_in_use_ += pages;
  return run;
}

} // namespace quorvel::transport::detail

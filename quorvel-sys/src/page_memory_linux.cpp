#include "quorvel/sys/page_memory.h"

#include "quorvel/base/system_error.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

// The leak checker of sanitizer builds, when it is linked in: it looks for pointers to the heap
// in the heap, the stacks and the program's data, and a reservation holds such pointers too.
extern "C" void __lsan_register_root_region(const void* begin, std::size_t size)
    __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void* begin, std::size_t size)
    __attribute__((weak));

namespace quorvel::sys {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

base::Result<PageReservation> PageReservation::reserve(std::size_t bytes) {
  const std::size_t page = page_size();
  const std::size_t size = (bytes + page - 1) / page * page;
  // Without a reservation of swap: only what is written costs memory, and the system would
  // otherwise count all of it against its commit limit at once.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    return base::error_from_errno(errno).context("reserving {} bytes of address space", size);
  }
  if (__lsan_register_root_region != nullptr) {
    __lsan_register_root_region(mapped, size);
  }
  return PageReservation(static_cast<std::byte*>(mapped), size);
}

PageReservation::PageReservation(PageReservation&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageReservation& PageReservation::operator=(PageReservation&& other) noexcept {
  if (this != &other) {
    PageReservation old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageReservation::~PageReservation() {
  if (data_ != nullptr) {
    if (__lsan_unregister_root_region != nullptr) {
      __lsan_unregister_root_region(data_, size_);
    }
    ::munmap(data_, size_);
  }
}

void discard_pages(std::byte* at, std::size_t bytes) {
  assert(reinterpret_cast<std::uintptr_t>(at) % page_size() == 0 && bytes % page_size() == 0 &&
         "discarding part of a page");
  // Private anonymous pages read as zeros after this, which callers rely on; it cannot fail on
  // whole pages of a mapping of ours.
  (void)::madvise(at, bytes, MADV_DONTNEED);
}

std::size_t resident_pages(const std::byte* at, std::size_t bytes) {
  const std::size_t page = page_size();
  std::vector<unsigned char> flags((bytes + page - 1) / page);
  if (::mincore(const_cast<std::byte*>(at), bytes, flags.data()) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::count_if(
      flags.begin(), flags.end(), [](unsigned char flag) { return (flag & 1) != 0; }));
}

} // namespace quorvel::sys

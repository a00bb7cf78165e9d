#pragma once
// Address space taken from the system in whole pages, for memory that should cost only the
// pages actually written: a page of a reservation is backed once it is first written, reads
// as zeros until then, and can be given back while the reservation stays.

#include "quorvel/base/error.h"

#include <cstddef>

namespace quorvel::sys {

// The size of a page of memory.
std::size_t page_size();

// Pages of address space, readable and writable, unmapped when destroyed. Taking it commits
// no memory: the system backs a page when it is first written.
class PageReservation {
public:
  // `bytes` rounded up to whole pages. Fails (kind Other) when the system has no address space
  // to give.
  static base::Result<PageReservation> reserve(std::size_t bytes);

  PageReservation(const PageReservation&) = delete;
  PageReservation& operator=(const PageReservation&) = delete;
  PageReservation(PageReservation&& other) noexcept;
  PageReservation& operator=(PageReservation&& other) noexcept;
  ~PageReservation();

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  PageReservation(std::byte* data, std::size_t size) : data_(data), size_(size) {}

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Gives the pages from `at` for `bytes` back to the system: they read as zeros the next time
// and cost nothing until written again. `at` must start a page of a reservation and `bytes` be
// whole pages within it.
void discard_pages(std::byte* at, std::size_t bytes);

// How many of the pages from `at` for `bytes` (page aligned, within a reservation) the system
// backs now.
std::size_t resident_pages(const std::byte* at, std::size_t bytes);

} // namespace quorvel::sys

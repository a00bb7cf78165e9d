/*
 * Watches a reservation through its count of resident pages: none after reserving, one for each
 * page touched, fewer again after a discard. A second test moves a reservation and checks that
 * address and content go along.
 */
#include "quorvel/sys/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace quorvel::sys {
namespace {

TEST(PageMemory, AReservationCostsOnlyThePagesWrittenAndADiscardGivesThemBackAsZeros) {
  const std::size_t page = page_size();
  // One byte short of 16 pages, so the size has to be rounded up to a whole page.
  auto reserved = PageReservation::reserve(16 * page - 1);
  ASSERT_TRUE(reserved) << reserved.error().chain_text();
  ASSERT_EQ(reserved->size(), 16 * page);
  std::byte* data = reserved->data();
  EXPECT_EQ(resident_pages(data, reserved->size()), 0U);

  data[10] = std::byte{1};
  data[5 * page + 7] = std::byte{2};
  // The last byte of the page at index 5, which the write before also touched: three writes, two
  // resident pages.
  data[6 * page - 1] = std::byte{3};
  EXPECT_EQ(resident_pages(data, reserved->size()), 2U);

  // Only the pages given back go: the first stays as written.
  discard_pages(data + page, 15 * page);
  EXPECT_EQ(resident_pages(data, reserved->size()), 1U);
  EXPECT_EQ(data[10], std::byte{1});
  EXPECT_EQ(data[5 * page + 7], std::byte{0});
  EXPECT_EQ(data[6 * page - 1], std::byte{0});
}

TEST(PageMemory, AMovedReservationKeepsItsPages) {
  auto reserved = PageReservation::reserve(page_size());
  ASSERT_TRUE(reserved);
  std::byte* data = reserved->data();
  data[0] = std::byte{9};
  PageReservation moved = std::move(*reserved);
  EXPECT_EQ(reserved->data(), nullptr);
  ASSERT_EQ(moved.data(), data);
  EXPECT_EQ(moved.data()[0], std::byte{9});
}

} // namespace
} // namespace quorvel::sys

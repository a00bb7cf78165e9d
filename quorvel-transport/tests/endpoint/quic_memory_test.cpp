#include "endpoint/quic_memory.h"

#include "quorvel/sys/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace quorvel::transport::detail {
namespace {

// The pages of the run that holds `memory`, which starts its run's first page after the size
// prefix, for `bytes` asked for.
std::size_t resident_pages_of(void* memory, std::size_t bytes) {
  const std::size_t page = sys::page_size();
  auto* start = static_cast<std::byte*>(memory) - 16;
  return sys::resident_pages(start, (bytes + 16 + page - 1) / page * page);
}

bool all_zero(const void* memory, std::size_t bytes) {
  std::span<const std::byte> view(static_cast<const std::byte*>(memory), bytes);
  return std::all_of(view.begin(), view.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The sizes of the library's blocks: a sorted list's node block with 16-byte keys, a pool of 64
// streams, and one just past a page.
constexpr std::size_t BLOCKS[] = {8 * 1024 + 32, 11 * 1024 + 300, 4096 - 16 + 1};

TEST(QuicMemory, ABlockCostsOnlyThePagesTheLibraryWritesTo) {
  QuicMemory memory;
  for (std::size_t size : BLOCKS) {
    SCOPED_TRACE(size);
    void* block = memory.allocate(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % sys::page_size(), 16U);
    // The pool's header and a few objects at the front, as a connection that serves one
    // watch leaves them.
    std::memset(block, 0x5a, 400);
    EXPECT_EQ(resident_pages_of(block, size), 1U);
    memory.release(block);
  }
  EXPECT_EQ(memory.pages_in_use(), 0U);
}

TEST(QuicMemory, AFreedRunComesBackZeroedAndCostsNothingMeanwhile) {
  QuicMemory memory;
  const std::size_t size = BLOCKS[0];
  void* first = memory.allocate(size);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xff, size);
  EXPECT_EQ(memory.pages_in_use(), 3U);
  memory.release(first);
  EXPECT_EQ(memory.pages_in_use(), 0U);
  EXPECT_EQ(resident_pages_of(first, size), 0U);

  // The next block of that size takes the run as it is, reading as zeros.
  void* again = memory.allocate(size);
  EXPECT_EQ(again, first);
  // Only its size prefix is written.
  EXPECT_EQ(resident_pages_of(again, size), 1U);
  EXPECT_TRUE(all_zero(again, size));
  memory.release(again);
}

// A zeroed request is an object the library writes whole (the connection, some 8 KiB): it comes
// from the heap at any size, even where a freed run of its size waits, zeroed there,
// and it moves into a run only when it grows.
TEST(QuicMemory, ZeroedRequestsComeFromTheHeapAtAnySize) {
  QuicMemory memory;
  void* run = memory.allocate(BLOCKS[0]);
  ASSERT_NE(run, nullptr);
  memory.release(run);
  for (std::size_t size : {std::size_t{100}, std::size_t{8352}, BLOCKS[0], BLOCKS[1]}) {
    SCOPED_TRACE(size);
    auto* zeroed = static_cast<std::uint8_t*>(memory.allocate_zeroed(1, size));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_NE(static_cast<void*>(zeroed), run);
    EXPECT_EQ(memory.pages_in_use(), 0U);
    EXPECT_TRUE(all_zero(zeroed, size));
    std::memset(zeroed, 0x77, size);
    zeroed = static_cast<std::uint8_t*>(memory.reallocate(zeroed, size + 20000));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_GT(memory.pages_in_use(), 0U);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + size, [](std::uint8_t b) { return b == 0x77; }));
    memory.release(zeroed);
    EXPECT_EQ(memory.pages_in_use(), 0U);
  }
  EXPECT_EQ(memory.allocate_zeroed(1, std::numeric_limits<std::size_t>::max() - 8), nullptr);
}

TEST(QuicMemory, SmallRequestsTakeNoRunAndZeroedOnesAreZeroed) {
  QuicMemory memory;
  void* small = memory.allocate(100);
  std::memset(small, 0xff, 100);
  memory.release(small);
  void* zeroed = memory.allocate_zeroed(3, 600);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(all_zero(zeroed, 1800));
  EXPECT_EQ(memory.pages_in_use(), 0U);
  memory.release(zeroed);
  memory.release(nullptr);
  EXPECT_EQ(memory.allocate_zeroed(std::numeric_limits<std::size_t>::max() / 2, 4), nullptr);
}

TEST(QuicMemory, ReallocationKeepsTheBytesAcrossTheHeapAndRuns) {
  QuicMemory memory;
  auto* bytes = static_cast<std::uint8_t*>(memory.reallocate(nullptr, 64));
  ASSERT_NE(bytes, nullptr);
  for (std::size_t i = 0; i < 64; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }
  struct Step {
    const char* name;
    std::size_t size;
  };
  const Step steps[] = {{"within the heap", 1000},
                        {"into a run", 9000},
                        {"a larger run", 20000},
                        {"shrinking within the run", 5000},
                        {"back to the heap size", 64}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bytes = static_cast<std::uint8_t*>(memory.reallocate(bytes, step.size));
    ASSERT_NE(bytes, nullptr);
    for (std::size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(bytes[i], i);
    }
  }
  memory.release(bytes);
  EXPECT_EQ(memory.pages_in_use(), 0U);
}

TEST(QuicMemory, RunsOutgrowTheFirstReservation) {
  QuicMemory memory;
  std::vector<void*> blocks;
  // Three pages each: more than the first reservations hold together.
  for (int i = 0; i < 4000; ++i) {
    void* block = memory.allocate(BLOCKS[0]);
    ASSERT_NE(block, nullptr);
    static_cast<std::byte*>(block)[0] = std::byte{1};
    blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    ASSERT_GE(static_cast<std::byte*>(blocks[i]) - static_cast<std::byte*>(blocks[i - 1]),
              static_cast<std::ptrdiff_t>(3 * sys::page_size()));
  }
  EXPECT_EQ(memory.pages_in_use(), 12000U);
  for (void* block : blocks) {
    memory.release(block);
  }
  EXPECT_EQ(memory.pages_in_use(), 0U);
}

} // namespace
} // namespace quorvel::transport::detail

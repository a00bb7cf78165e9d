#include "buffers/block_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::transport::detail {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  }
  return bytes;
}

// All bytes from `from` to the end, through the pieces handed to the QUIC library.
std::vector<std::uint8_t> through_pieces(const BlockBuffer& buffer, std::uint64_t from) {
  std::vector<std::uint8_t> out;
  std::array<ngtcp2_vec, 4> pieces{};
  while (from < buffer.end()) {
    std::size_t count = buffer.pieces(from, pieces);
    for (std::size_t i = 0; i < count; ++i) {
      out.insert(out.end(), pieces[i].base, pieces[i].base + pieces[i].len);
      from += pieces[i].len;
    }
  }
  return out;
}

TEST(BlockBuffer, BlocksReleasedByOneBufferCarryOnlyTheNextBuffersBytes) {
  BlockPool pool;
  BlockBuffer first(&pool);
  first.append(pattern(FIRST_BLOCK + 5 * BLOCK + 100, 1));
  first.release_until(FIRST_BLOCK + 3 * BLOCK + 10);
  // The small first block is not the pool's size; the next three full ones are kept.
  EXPECT_EQ(pool.kept(), 3u);

  BlockBuffer second(&pool);
  std::vector<std::uint8_t> data = pattern(FIRST_BLOCK + BLOCK + 333, 2);
  // Appended in uneven pieces, so the reused blocks fill across several appends.
  for (std::size_t at = 0; at < data.size(); at += 5000) {
    std::size_t n = std::min<std::size_t>(5000, data.size() - at);
    second.append({data.data() + at, n});
  }
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(through_pieces(second, 0), data);
  EXPECT_EQ(through_pieces(second, FIRST_BLOCK + BLOCK - 1),
            std::vector<std::uint8_t>(data.begin() + FIRST_BLOCK + BLOCK - 1, data.end()));

  std::vector<std::uint8_t> taken(data.size());
  EXPECT_EQ(second.take(taken), data.size());
  EXPECT_EQ(taken, data);
  EXPECT_TRUE(second.empty());
  // The first buffer still reads its own kept bytes.
  std::vector<std::uint8_t> rest = pattern(FIRST_BLOCK + 5 * BLOCK + 100, 1);
  EXPECT_EQ(through_pieces(first, first.begin()),
            std::vector<std::uint8_t>(rest.begin() + FIRST_BLOCK + 3 * BLOCK + 10, rest.end()));
}

// Shared bytes are kept where they are, between bytes of the buffer's own, and let go of once
// released; the pool gets no block for them.
TEST(BlockBuffer, SharedBytesAreKeptInPlaceUntilReleased) {
  BlockPool pool;
  BlockBuffer buffer(&pool);
  const std::vector<std::uint8_t> before = pattern(100, 1);
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(pattern(3000, 2));
  const std::vector<std::uint8_t> after = pattern(50, 3);
  buffer.append(before);
  buffer.append_shared(shared, 2000);
  buffer.append(after);
  EXPECT_EQ(buffer.size(), 2150u);

  std::array<ngtcp2_vec, 4> pieces{};
  ASSERT_EQ(buffer.pieces(100, pieces), 2u);
  EXPECT_EQ(pieces[0].base, shared->data());
  EXPECT_EQ(pieces[0].len, 2000u);
  std::vector<std::uint8_t> want = before;
  want.insert(want.end(), shared->begin(), shared->begin() + 2000);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_EQ(through_pieces(buffer, 0), want);

  EXPECT_EQ(shared.use_count(), 2);
  buffer.release_until(1500);
  EXPECT_EQ(shared.use_count(), 2);
  buffer.release_until(2100);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(through_pieces(buffer, 2100), after);
}

TEST(BlockBuffer, APoolKeepsABoundedNumberOfBlocks) {
  BlockPool pool;
  BlockBuffer buffer(&pool);
  std::size_t blocks = BlockPool::MAX_KEPT + 4;
  buffer.append(pattern(FIRST_BLOCK + blocks * BLOCK, 3));
  buffer.release_until(buffer.end());
  EXPECT_EQ(pool.kept(), BlockPool::MAX_KEPT);
  EXPECT_TRUE(buffer.empty());
  // A full block that is the last one goes too: nothing more fits into it.
  buffer.append(pattern(10, 4));
  EXPECT_EQ(through_pieces(buffer, buffer.begin()), pattern(10, 4));
}

TEST(BlockBuffer, ABufferWaitingBetweenBurstsHoldsNoBlock) {
  BlockPool pool;
  BlockBuffer buffer(&pool);
  std::vector<std::uint8_t> burst = pattern(FIRST_BLOCK + 100, 5);
  buffer.append(burst);
  buffer.release_until(buffer.end());
  // The full-size block that the burst's last bytes began goes back, not only full ones.
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_TRUE(buffer.empty());

  // The next burst starts a block of its own size, at the offset where the bytes stand, and
  // the blocks after it are full-size ones again.
  std::vector<std::uint8_t> next = pattern(FIRST_BLOCK + 2 * BLOCK, 6);
  buffer.append({next.data(), 5000});
  EXPECT_EQ(pool.kept(), 1u);
  buffer.append({next.data() + 5000, next.size() - 5000});
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(through_pieces(buffer, buffer.begin()), next);
  for (const std::size_t skip : {std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                                 std::size_t{8192 + BLOCK}, next.size() - 1}) {
    EXPECT_EQ(
        through_pieces(buffer, buffer.begin() + skip),
        std::vector<std::uint8_t>(next.begin() + static_cast<std::ptrdiff_t>(skip), next.end()))
        << "from " << skip;
  }
  buffer.release_until(buffer.begin() + 8192 + 10);
  std::vector<std::uint8_t> taken(next.size() - 8192 - 10);
  EXPECT_EQ(buffer.take(taken), taken.size());
  EXPECT_EQ(taken, std::vector<std::uint8_t>(next.begin() + 8192 + 10, next.end()));
  EXPECT_TRUE(buffer.empty());
}

// Lookups remember the block they found last; one that jumps back or far ahead, or comes
// after a release moved the blocks, must still start at the byte asked for.
TEST(BlockBuffer, PiecesStartAtTheByteAskedForWhereverTheLastLookupWas) {
  BlockPool pool;
  BlockBuffer buffer(&pool);
  const std::vector<std::uint8_t> data = pattern(FIRST_BLOCK + 6 * BLOCK + 123, 9);
  buffer.append(data);
  auto check = [&](std::uint64_t from) {
    std::array<ngtcp2_vec, 1> piece{};
    ASSERT_EQ(buffer.pieces(from, piece), 1u) << "from " << from;
    ASSERT_GT(piece[0].len, 0u) << "from " << from;
    ASSERT_LE(from + piece[0].len, buffer.end()) << "from " << from;
    EXPECT_TRUE(std::equal(piece[0].base, piece[0].base + piece[0].len,
                           data.begin() + static_cast<std::ptrdiff_t>(from)))
        << "from " << from;
  };
  const std::uint64_t second = FIRST_BLOCK;
  for (const std::uint64_t from :
       {std::uint64_t{0}, std::uint64_t{1}, second - 1, second, second + BLOCK - 1, second + BLOCK,
        second + 5 * BLOCK + 7, second + 2, std::uint64_t{0}, second + 6 * BLOCK + 122,
        second + 3 * BLOCK}) {
    check(from);
  }
  // The lookups above left the fourth full block remembered; the release drops the first two
  // blocks, so the remembered place moves with them.
  buffer.release_until(second + BLOCK + 10);
  for (const std::uint64_t from :
       {second + 3 * BLOCK, second + 3 * BLOCK + BLOCK, second + BLOCK + 10, second + 2 * BLOCK,
        second + 6 * BLOCK + 122, second + BLOCK + 11}) {
    check(from);
  }
  EXPECT_EQ(through_pieces(buffer, buffer.begin()),
            std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(buffer.begin()),
                                      data.end()));
}

} // namespace
} // namespace quorvel::transport::detail

#include "keys/random_block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace quorvel::transport::detail {
namespace {

// Draws of each size, enough of them to empty the block a few times over, never repeat and
// carry no more zero bytes than chance gives: a block handed out twice, or its wiped bytes
// handed out, shows as repeats or as zeros.
TEST(RandomBlock, DrawsAcrossRefillsNeverRepeatNorHandOutWipedBytes) {
  for (const std::size_t size :
       {std::size_t{8}, std::size_t{12}, std::size_t{13}, std::size_t{32}, RANDOM_BLOCK_MAX_DRAW}) {
    SCOPED_TRACE(size);
    const std::size_t draws = 3 * RANDOM_BLOCK_BYTES / size + 5;
    std::set<std::vector<std::uint8_t>> seen;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < draws; ++i) {
      std::vector<std::uint8_t> out(size, 0);
      draw_random(out);
      zeros += static_cast<std::size_t>(std::ranges::count(out, 0));
      EXPECT_TRUE(seen.insert(out).second) << "draw " << i << " repeats an earlier one";
    }
    // About one byte in 256 is zero by chance; one in 64 is far beyond it.
    EXPECT_LT(zeros, draws * size / 64);
  }
}

// A draw larger than the block takes still fills all of `out`.
TEST(RandomBlock, ALargeDrawIsFilledWhole) {
  std::vector<std::uint8_t> out(RANDOM_BLOCK_BYTES + 100, 0);
  draw_random(out);
  EXPECT_LT(static_cast<std::size_t>(std::ranges::count(out, 0)), out.size() / 64);
  EXPECT_NE(std::vector<std::uint8_t>(out.end() - 32, out.end()), std::vector<std::uint8_t>(32, 0));
}

// The child of a fork holds a copy of its parent's block; what it draws next must not be what
// the parent draws next.
TEST(RandomBlock, AForkedChildDrawsOtherBytesThanItsParent) {
  std::array<std::uint8_t, 16> first{};
  draw_random(first); // the block is full of bytes not yet handed out
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 16> drawn{};
    draw_random(drawn);
    const bool written =
        ::write(pipe_ends[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::array<std::uint8_t, 16> in_child{};
  const ssize_t read = ::read(pipe_ends[0], in_child.data(), in_child.size());
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(read, static_cast<ssize_t>(in_child.size()));
  std::array<std::uint8_t, 16> in_parent{};
  draw_random(in_parent);
  EXPECT_NE(in_child, in_parent);
}

} // namespace
} // namespace quorvel::transport::detail

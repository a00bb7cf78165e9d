#include "keys/random_block.h"

#include "quorvel/crypto/random.h"

#include "quorvel/sys/process_id.h"

#include <array>
#include <cstring>

namespace quorvel::transport::detail {
namespace {

struct RandomBlock {
  std::array<std::uint8_t, RANDOM_BLOCK_BYTES> bytes{};
  // Bytes before `next` were handed out (and wiped), or were never drawn.
  std::size_t next = RANDOM_BLOCK_BYTES;
  // The fork generation the block was drawn in.
  std::uint64_t drawn_in = 0;
};

thread_local RandomBlock random_block;

} // namespace

void draw_random(std::span<std::uint8_t> out) {
  if (out.size() > RANDOM_BLOCK_MAX_DRAW) {
    crypto::random_bytes(out);
    return;
  }
  RandomBlock& block = random_block;
  const std::uint64_t generation = sys::fork_generation();
  if (block.drawn_in != generation || RANDOM_BLOCK_BYTES - block.next < out.size()) {
    crypto::random_bytes(block.bytes);
    block.next = 0;
    block.drawn_in = generation;
  }
  std::uint8_t* from = block.bytes.data() + block.next;
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());
  block.next += out.size();
}

} // namespace quorvel::transport::detail

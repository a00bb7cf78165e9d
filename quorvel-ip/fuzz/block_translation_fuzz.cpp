// Moves arbitrary bytes between two /20 blocks and back; the rewriting works in place and
// never changes a packet's length. Moving within one block changes nothing.

#include "quorvel/ip/packets/block_translation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::Ipv4Address from{{100, 64, 16, 0}};
  const base::Ipv4Address to{{10, 200, 0, 0}};
  std::vector<std::uint8_t> packet(data, data + size);
  ip::translate_ipv4_block(packet, from, from);
  if (!std::ranges::equal(packet, base::ByteView(data, size))) {
    std::abort();
  }
  ip::translate_ipv4_block(packet, from, to);
  ip::translate_ipv4_block(packet, to, from);
  if (packet.size() != size) {
    std::abort();
  }
  return 0;
}

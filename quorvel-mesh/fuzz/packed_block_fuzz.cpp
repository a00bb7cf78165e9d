// Reads arbitrary bytes as one direction of a packed stream, handed to the block reader in
// pieces whose sizes the input's first byte picks, as a stream's reads would cut them. The
// reader never hands out more than a block holds, asks for no bytes once it failed, and a
// failure is one of the block errors.

#include "quorvel/mesh/agent_client/packed_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 97;
  base::ByteView input(data + 1, size - 1);
  mesh::BlockReader reader;
  while (!input.empty()) {
    base::ByteView next = input.first(std::min(piece, input.size()));
    std::size_t used = 0;
    auto failed = reader.feed(next, used);
    if (reader.data().size() > mesh::BLOCK_PAYLOAD_MAX) {
      std::abort();
    }
    reader.take(reader.data().size());
    if (failed) {
      if (failed.category() != mesh::packed_category() || !reader.next_input().empty()) {
        std::abort();
      }
      return 0;
    }
    if (used > next.size()) {
      std::abort();
    }
    input = input.subspan(used);
  }
  return 0;
}

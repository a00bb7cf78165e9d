// Reads arbitrary bytes as a datagram of a packet link; what it reads must lie inside the
// datagram, and a packet split again must read back to the same bytes.

#include "quorvel/ip/pipes/datagram_halves.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView datagram(data, size);
  auto piece = ip::read_datagram_piece(datagram);
  if (!piece) {
    return 0;
  }
  if (piece->bytes.data() < data || piece->bytes.data() + piece->bytes.size() > data + size) {
    std::abort();
  }
  std::uint16_t counter = 0;
  base::Bytes joined;
  for (const base::Bytes& part : ip::split_into_datagrams(counter, piece->bytes, 1200)) {
    auto again = ip::read_datagram_piece(part);
    if (!again) {
      std::abort();
    }
    joined.insert(joined.end(), again->bytes.begin(), again->bytes.end());
  }
  if (!joined.empty() && !std::ranges::equal(joined, piece->bytes)) {
    std::abort();
  }
  return 0;
}

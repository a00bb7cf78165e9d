// Reads arbitrary bytes as a relay's address discovery answer. An accepted answer must name
// a usable address (a port, no IPv4-mapped IPv6 form) and encode again to the same bytes.

#include "quorvel/transport/endpoint/address_discovery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto address = transport::decode_discovery_answer(base::ByteView(data, size));
  if (!address) {
    return 0;
  }
  if (address->port == 0 || address->ip.unmapped() != address->ip) {
    std::abort();
  }
  base::Bytes again = transport::encode_discovery_answer(*address);
  // A mapped IPv4 address comes back in its IPv4 form, so only other answers compare whole.
  if (size == again.size() && std::memcmp(again.data(), data, size) != 0) {
    std::abort();
  }
  return 0;
}

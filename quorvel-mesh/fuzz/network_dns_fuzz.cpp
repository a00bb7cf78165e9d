// Reads arbitrary bytes as the stored DNS settings `network_dns`: what reads is written to a
// file that reads back the same.

#include "quorvel/mesh/dns/watch/dns_settings_watch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size < crypto::EndpointId::SIZE) {
    return 0;
  }
  const auto control =
      crypto::EndpointId::from_bytes(base::ByteView(data, crypto::EndpointId::SIZE));
  if (!control) {
    std::abort();
  }
  const auto state = mesh::read_network_dns_bytes(base::ByteView(data, size), *control);
  if (!state) {
    return 0;
  }
  const auto bytes = mesh::network_dns_bytes(*control, *state);
  if (!bytes || mesh::read_network_dns_bytes(*bytes, *control) != state) {
    std::abort();
  }
  return 0;
}

// Reads arbitrary bytes as a typed network, as pages and wire readers do: the reader never
// crashes, every refusal has a text, and what it accepts prints as a text that reads back as
// the same network, which `make_ip_network` accepts unchanged.

#include "quorvel/proto/network_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size); // NOLINT
  auto network = proto::parse_network_text(text);
  if (!network) {
    if (network.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  auto again = proto::parse_network_text(proto::to_string(*network));
  if (!again || !(*again == *network)) {
    std::abort();
  }
  auto made = proto::make_ip_network(network->address, network->length);
  if (!made || !(*made == *network)) {
    std::abort();
  }
  return 0;
}

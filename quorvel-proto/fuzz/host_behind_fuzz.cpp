// Reads arbitrary text as a host behind a machine, as the port dialog and the agent do: the
// reader never crashes, every refusal has a text, and a host it accepts is in its normal form
// already, so reading it again gives it back unchanged.

#include "quorvel/proto/dns_names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size); // NOLINT
  auto host = proto::parse_host_behind(text);
  if (!host) {
    if (host.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  auto again = proto::parse_host_behind(*host);
  if (!again || *again != *host) {
    std::abort();
  }
  return 0;
}

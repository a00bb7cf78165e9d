// Reads arbitrary bytes as a hosts.toml file. The reader fails or gives hosts, never crashes,
// and what it gives is written back into a text that reads as the same hosts.

#include "quorvel/desktop/saved_machines/hosts_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hosts = desktop::parse_hosts_toml(text);
  if (!hosts) {
    return 0;
  }
  auto again = desktop::parse_hosts_toml(desktop::hosts_toml(*hosts));
  if (!again || *again != *hosts) {
    std::abort();
  }
  return 0;
}

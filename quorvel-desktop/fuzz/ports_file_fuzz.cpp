// Reads arbitrary bytes as a ports.toml file. The reader fails or gives ports, never crashes,
// and what it gives is written back into a text that reads as the same ports.

#include "quorvel/desktop/ports/ports_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ports = desktop::ports::parse_ports_toml(text);
  if (!ports) {
    return 0;
  }
  auto again = desktop::ports::parse_ports_toml(desktop::ports::ports_toml(*ports));
  if (!again || *again != *ports) {
    std::abort();
  }
  return 0;
}

// Reads arbitrary bytes as the "Speed and frame" text. The reader fails or gives settings that
// pass the port's checks, never crashes, and the text of what it gives reads as the same.

#include "quorvel/desktop/devices/serial_line.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = desktop::devices::parse_line_settings(text);
  if (!settings) {
    return 0;
  }
  if (!mesh::check_serial_settings(*settings)) {
    std::abort();
  }
  auto again = desktop::devices::parse_line_settings(mesh::serial_settings_text(*settings));
  if (!again || *again != *settings) {
    std::abort();
  }
  return 0;
}

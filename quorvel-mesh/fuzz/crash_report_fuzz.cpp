// Reads arbitrary bytes as `crash.toml`: a report that reads writes a text that reads back to
// the same report.

#include "quorvel/mesh/report/crash.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::mesh::report;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto crash = parse_crash_report(text);
  if (!crash) {
    return 0;
  }
  const auto again = parse_crash_report(crash_report_text(*crash));
  if (!again || !(*again == *crash)) {
    std::abort();
  }
  return 0;
}

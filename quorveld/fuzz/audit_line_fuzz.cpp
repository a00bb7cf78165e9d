// Lines of audit.log, which anyone who can write the file may have changed: reading one never
// crashes, and a line that reads as a record is written back in a form that reads the same.

#include "quorvel/agent/audit/audit_line.h"
#include "quorvel/agent/audit/audit_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::agent::read_audit_line(text);
  auto line = quorvel::agent::parse_line(text);
  if (!line) {
    return 0;
  }
  auto again = quorvel::agent::parse_line(quorvel::agent::line_text(*line));
  if (!again || *again != *line) {
    std::abort();
  }
  return 0;
}

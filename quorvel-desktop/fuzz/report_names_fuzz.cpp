// Reads arbitrary bytes as a names.toml file. The reader fails or gives names, never crashes,
// and the names it gives are written back into a text that reads as the same names.

#include "quorvel/desktop/problem_report/report_names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = desktop::parse_names_file(text);
  if (!names) {
    return 0;
  }
  desktop::ReportNames kept;
  for (const desktop::ReportName& name : *names) {
    desktop::add_report_name(kept, name.word, name.kind);
  }
  auto again = desktop::parse_names_file(desktop::names_file_text(kept.entries));
  if (!again || std::set<desktop::ReportName>(again->begin(), again->end()) != kept.entries) {
    std::abort();
  }
  return 0;
}

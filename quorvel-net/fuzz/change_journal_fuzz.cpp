// Reads arbitrary bytes as the change journal; whatever reads must write and read back the
// same.

#include "quorvel/net/network/journal/journal_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::net;
  auto changes = parse_change_journal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!changes) {
    return 0;
  }
  // What was read is UTF-8 throughout, so it always writes.
  auto text = format_change_journal(*changes);
  if (!text) {
    std::abort();
  }
  auto again = parse_change_journal(*text);
  if (!again || *again != *changes) {
    std::abort();
  }
  return 0;
}

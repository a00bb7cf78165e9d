// Reads arbitrary bytes as the list of added authorities; whatever reads must write and read
// back the same.

#include "quorvel/net/network/authorities/added_authorities.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::net;
  auto added = parse_added_authorities(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!added) {
    return 0;
  }
  // What was read is UTF-8 throughout, so it always writes.
  auto text = format_added_authorities(*added);
  if (!text) {
    std::abort();
  }
  auto again = parse_added_authorities(*text);
  if (!again || *again != *added) {
    std::abort();
  }
  return 0;
}

// Reads arbitrary bytes as a preferences.toml file. The reader fails or gives preferences, never
// crashes, and what it gives is written back into a text that reads as the same preferences.

#include "quorvel/desktop/preferences/preferences_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prefs = desktop::parse_preferences_toml(text);
  if (!prefs) {
    return 0;
  }
  auto again = desktop::parse_preferences_toml(desktop::preferences_toml(*prefs));
  if (!again || *again != *prefs) {
    std::abort();
  }
  return 0;
}

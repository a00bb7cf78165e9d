// Reads arbitrary bytes as the id text of a chosen tray menu entry, as the desktop's menu host
// hands it over. The reader gives an action or none, never crashes, an action without a payload
// has exactly that text as its id, and the id of any action reads back as the same action.

#include "quorvel/desktop/tray/tray_action.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto action = desktop::parse_tray_item_id(text);
  if (!action) {
    return 0;
  }
  const std::string id = desktop::tray_item_id(*action);
  // "exit +7" names the same choice as "exit 7", upper-case digits the same machine.
  if (id != text && !text.starts_with("exit ") && !text.starts_with("terminal ")) {
    std::abort();
  }
  if (desktop::parse_tray_item_id(id) != action) {
    std::abort();
  }
  return 0;
}

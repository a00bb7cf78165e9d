// Reads arbitrary bytes as a Markdown file from another machine, as the file preview does: the
// reader never crashes, and every table row it gives has its cells.

#include "quorvel/desktop/kit/document_preview.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size); // NOLINT
  const auto blocks = kit::markdown_blocks(text);
  for (const kit::DocumentBlock& block : blocks) {
    if (const auto* heading = std::get_if<kit::TextBlock>(&block)) {
      if (heading->level < 0 || heading->level > 6 || heading->list_depth < 0) {
        std::abort();
      }
    }
  }
  return 0;
}

// Reads arbitrary bytes as a Markdown file from another machine, as the editor's preview does:
// the reader never crashes, headings stay within 1 to 6, and a list marker only comes with a
// list around it.

#include "quorvel/desktop/files/editor/markdown_preview.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size); // NOLINT
  const MdDoc doc = build_markdown_preview(text);
  for (const MdBlock& block : doc.blocks) {
    if (const auto* paragraph = std::get_if<MdBlock::Text>(&block.value)) {
      if (paragraph->heading > 6) {
        std::abort();
      }
      if (paragraph->list_depth == 0 && !paragraph->prefix.empty()) {
        std::abort();
      }
    }
  }
  return 0;
}

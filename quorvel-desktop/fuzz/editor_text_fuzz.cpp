// Reads arbitrary bytes of a remote file as the editor opens them: bytes that open as text are
// written back byte for byte when the text is saved unchanged, and a text read with CR LF
// line ends holds none of them.

#include "quorvel/desktop/files/editor/editor_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size); // NOLINT
  const auto text = decode_editor_text(bytes);
  if (!text) {
    return 0;
  }
  if (encode_editor_text(*text) != bytes) {
    std::abort();
  }
  if (text->crlf && text->text.find("\r\n") != std::string::npos) {
    std::abort();
  }
  return 0;
}

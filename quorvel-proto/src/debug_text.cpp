/*
 * Shortens type names and byte strings for debug text.
 */
#include "quorvel/proto/debug_text.h"

namespace quorvel::proto::detail {

std::string_view short_type_name(std::string_view name) {
  // Only the qualifiers before any template argument list count.
  const std::string_view head = name.substr(0, name.find('<'));
  // For "a::B<c::D>" the head is "a::B", its last colons are at 1, and "B<c::D>" is returned.
  const std::size_t colons = head.rfind("::");
  return colons == std::string_view::npos ? name : name.substr(colons + 2);
}

std::string hex_start(base::ByteView bytes) {
  if (bytes.size() <= DEBUG_TEXT_BYTES) {
    return base::to_hex(bytes);
  }
  return fmt::format("{}… ({} bytes)", base::to_hex(bytes.first(DEBUG_TEXT_BYTES)), bytes.size());
}

} // namespace quorvel::proto::detail

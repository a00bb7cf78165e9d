#pragma once
// The names a transfer writes under: "keep both" after a name conflict gives the second file a
// number before its extension.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// `name` itself for 0 and 1 (a transfer that never chose to keep both); otherwise "{} ({}){}"
// with the stem, `number` and the extension: report (2).pdf. The extension starts at the last
// dot unless that is the first character (.profile (2)); a stem of 5 bytes or more ending in
// ".tar" in any case keeps it with the extension (backup (3).TAR.gz).
std::string numbered_file_name(std::string_view name, std::uint32_t number);

// A local name or path as text: bytes that form no valid UTF-8 become U+FFFD.
std::string valid_text(std::string_view bytes);

} // namespace quorvel::desktop

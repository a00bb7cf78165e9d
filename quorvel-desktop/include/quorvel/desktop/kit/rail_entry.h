#pragma once
// An entry of the page rail: icon, label and an optional badge on the right, highlighted while
// its page is shown. In the compact rail (a low window) entries are lower.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr float RAIL_ENTRY_HEIGHT = 32.0f;
inline constexpr float COMPACT_RAIL_ENTRY_HEIGHT = 26.0f;

// `badge` may be empty (none).
Response add_rail_entry(IconKind icon, std::string_view label, std::string_view badge,
                        bool selected, bool compact);

} // namespace quorvel::desktop::kit

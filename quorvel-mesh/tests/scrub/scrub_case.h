#pragma once
// A scrubbing case: what goes in and what a person sees come out (markers as angle brackets).

#include "quorvel/mesh/scrub/scrubber.h"

#include <string>
#include <string_view>

namespace quorvel::mesh::scrub::testing {

struct ScrubCase {
  const char* name;
  std::string_view input;
  std::string_view want;
};

// Whether `text` holds a label marker that escaped.
inline bool holds_marker(std::string_view text) {
  return text.find(LABEL_OPEN_TEXT) != std::string_view::npos ||
         text.find(LABEL_CLOSE_TEXT) != std::string_view::npos;
}

} // namespace quorvel::mesh::scrub::testing

#pragma once
// A scrubbing case: what goes in and what a person sees come out (markers as angle brackets).

#include "quorvel/mesh/scrub/free_text.h"
#include "quorvel/mesh/scrub/scrubber.h"

#include <gtest/gtest.h>

#include <initializer_list>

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

// Each case of free text in a fresh scrubber, as a person sees the result.
inline void expect_scrubbed(std::initializer_list<ScrubCase> cases) {
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    EXPECT_EQ(markers_to_brackets(scrub_free_text(scrubber, c.input)), c.want);
  }
}

} // namespace quorvel::mesh::scrub::testing

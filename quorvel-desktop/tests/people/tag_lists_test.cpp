/*
 * Checks that `split_tags` turns typed text into lower-case tags, dropping empty pieces but
 * keeping order and repeats.
 */
#include "quorvel/desktop/people/tag_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::tag_lists_test {
namespace {

using Tags = std::vector<std::string>;

TEST(TagLists, TypedTagsAreSplitTrimmedAndLowerCasedInTheirOrder) {
  struct Case {
    const char* name;
    const char* typed;
    Tags want;
  };
  const Case cases[] = {
      {"commas, doubled spaces, capitals and a trailing comma",
       "Prod,  EU ,web,",
       {"prod", "eu", "web"}},
      {"spaces alone separate too", "prod eu", {"prod", "eu"}},
      {"nothing typed", "", {}},
      {"separators only", " , ,, ", {}},
      {"a tag typed twice stays twice", "eu, EU", {"eu", "eu"}},
      {"a tab is trimmed from the ends of a piece", "\tprod\t,eu", {"prod", "eu"}},
      {"full Unicode lower case", "\u0130stanbul, STRA\u1E9E", {"i\u0307stanbul", "stra\u00df"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_tags(c.typed), c.want);
  }
}

} // namespace
} // namespace quorvel::desktop::tag_lists_test

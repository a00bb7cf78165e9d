/*
 * Checks when an offered build has to be named because the release notes at hand do not cover it.
 */
#include "quorvel/desktop/updates/app_updater.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

TEST(WhatsNewNotice, NamesTheOfferedBuildWhenItsNotesAreMissingOrOlder) {
  struct Case {
    const char* name;
    std::optional<NewBuildNote> note;
    std::optional<std::uint64_t> build;
  };
  // An offered 320 with notes that end at 318 gives 320, and so does 320 with no notes; once the
  // notes reach 320 there is nothing left to name.
  const Case cases[] = {
      {"nothing looked for yet", std::nullopt, std::nullopt},
      {"no newer build", NewBuildNote{false, 0, 0, std::nullopt}, std::nullopt},
      {"notes up to an older build", NewBuildNote{true, 320, 318, "## 0.6 \u00b7 build 318\n"},
       320},
      {"no notes at all", NewBuildNote{true, 320, 0, std::nullopt}, 320},
      {"notes of the offered build", NewBuildNote{true, 320, 320, "## 0.6 \u00b7 build 320\n"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_without_notes(c.note), c.build);
  }
}

} // namespace
} // namespace quorvel::desktop

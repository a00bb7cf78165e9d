/*
 * Checks the reader that turns release notes in a small Markdown dialect into releases, sections
 * and items, first on made-up text and then on the notes built into the app. A "##" line opens a
 * release, "###" a section, "-" an item and an indented line continues the item. Lines out of
 * place are dropped without an error.
 */
#include "quorvel/desktop/help/release_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

std::vector<std::string> release_headings(const std::vector<ReleaseNotes>& releases) {
  std::vector<std::string> out;
  for (const ReleaseNotes& release : releases) {
    out.push_back(release.title);
  }
  return out;
}

TEST(ReleaseNoteLines, ReadOnlyTheLinesOfTheirRulesInTheirPlaces) {
  // Line ends and trailing spaces vary on purpose. A bullet before a release or a section is
  // dropped, and so is an indented line with no bullet above it. A bare "-" adds no item, and a
  // bare "###" leaves "New" open, so "second" still lands there. The later "# Chapter" ends the
  // reading.
  const std::string text = "# Title\r\n"
                           "### Before any release\n"
                           "- before any release\n"
                           "## 2.0 \u00b7 build 9  \r\n"
                           "- before any group\n"
                           "  continues nothing\n"
                           "### New\n"
                           "  continues no bullet\n"
                           "- The **first** `change`\n"
                           "  goes on   \r\n"
                           "\n"
                           "plain text\n"
                           "<!-- a comment -->\n"
                           "-\n"
                           "###\n"
                           "- second\n"
                           "## 1.0 \u00b7 builds 1\u20138\n"
                           "### Fixed\n"
                           "- a fix\n"
                           "# Chapter after the releases\n"
                           "## Never read\n";
  const std::vector<ReleaseNotes> releases = parse_release_notes(text);
  ASSERT_EQ(release_headings(releases),
            (std::vector<std::string>{"2.0 \u00b7 build 9", "1.0 \u00b7 builds 1\u20138"}));
  ASSERT_EQ(releases[0].sections.size(), 1u);
  EXPECT_EQ(releases[0].sections[0].name, "New");
  // The first item spans two lines: the marks go, the lines are joined by one space, and the
  // spaces before the line end are cut.
  EXPECT_EQ(releases[0].sections[0].items,
            (std::vector<std::string>{"The first change goes on", "second"}));
  ASSERT_EQ(releases[1].sections.size(), 1u);
  EXPECT_EQ(releases[1].sections[0].items, std::vector<std::string>{"a fix"});
}

TEST(ReleaseNoteLines, TextWithoutReleasesGivesNone) {
  EXPECT_TRUE(parse_release_notes("# Title\nSome words\n- a bullet\n").empty());
  EXPECT_TRUE(parse_release_notes("").empty());
}

TEST(ReleaseNoteLines, PlainTextAndListLabels) {
  EXPECT_EQ(plain_release_note_text("  **Bold** `code` and *one star*\t"),
            "Bold code and *one star*");
  // Without the backticks the three stars stand side by side; a pair of them goes as a bold mark
  // and one stays.
  EXPECT_EQ(plain_release_note_text("*`*`*"), "*");
  EXPECT_EQ(release_list_label("0.5 Beta \u00b7 builds 188\u2013309"), "0.5 Beta");
  // A range of builds is cut from the label, but a single build stays, since two releases can
  // share the name 0.5.0-beta and differ only there.
  EXPECT_EQ(release_list_label("0.5.0-beta \u00b7 build 312"), "0.5.0-beta \u00b7 build 312");
  EXPECT_EQ(release_list_label("Nightly"), "Nightly");
}

TEST(BuiltInReleaseNotes, HoldFourReleasesNewestFirstAndStopBeforeTheLastChapter) {
  const std::vector<ReleaseNotes> releases = parse_release_notes(BUILT_IN_RELEASE_NOTES);
  ASSERT_EQ(release_headings(releases),
            (std::vector<std::string>{"0.5.0-beta \u00b7 build 312", "0.5.0-beta \u00b7 build 310",
                                      "0.5 Beta \u00b7 builds 188\u2013309",
                                      "0.1 Alpha \u00b7 builds 1\u2013187"}));
  // Pairs each section's name with its number of items, so a bullet lost or put in the wrong
  // section shows up. A change to the built-in notes needs new numbers below.
  const auto counts = [&](std::size_t i) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const ReleaseSection& group : releases[i].sections) {
      out.emplace_back(group.name, group.items.size());
    }
    return out;
  };
  using Counts = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(counts(0), (Counts{{"New", 3}, {"Improved", 4}}));
  EXPECT_EQ(counts(1), (Counts{{"New", 2}, {"Fixed", 1}}));
  EXPECT_EQ(counts(2), (Counts{{"New", 15}, {"Improved", 5}, {"Fixed", 3}}));
  EXPECT_EQ(counts(3), (Counts{{"New", 10}}));
  for (const ReleaseNotes& release : releases) {
    for (const ReleaseSection& group : release.sections) {
      for (const std::string& bullet : group.items) {
        // A backtick left over means a mark was not removed, and a double space means a continued
        // line was joined badly.
        EXPECT_EQ(bullet.find('`'), std::string::npos) << bullet;
        EXPECT_EQ(bullet.find("  "), std::string::npos) << bullet;
      }
    }
  }
}

} // namespace
} // namespace quorvel::desktop

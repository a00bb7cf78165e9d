/*
 * Checks how typed tag text turns into changes and how a single tag for a rule is accepted.
 * tag_changes compares the text with a machine's current tags, and show_save_tags_button runs that
 * comparison on a press. The button reports the press and the changes separately, through the
 * started flag and the returned value. check_rule_tag returns either the cleaned tag or the
 * message to show.
 */
#include "quorvel/desktop/machines/machine_tags.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::machine_tags_test {
namespace {

using testing::HeadlessUi;
using Tags = std::vector<std::string>;

TEST(MachineTags, SavingATextAddsTheNewTagsAndRemovesTheOnesLeftOut) {
  struct Case {
    const char* name;
    Tags current;
    const char* typed;
    TagChanges want;
  };
  // In the first case prod is in both lists and so in neither result, eu is new and web was left
  // out. Commas and blanks both separate tags, and their order does not count, so "eu prod" equals
  // prod, eu.
  const Case cases[] = {
      {"one added, one removed", {"prod", "web"}, "prod, eu", {{"eu"}, {"web"}}},
      {"capitals and spaces", {}, " Prod ,EU ", {{"prod", "eu"}, {}}},
      {"unchanged", {"prod", "eu"}, "eu prod", {}},
      {"a new tag typed twice is added twice", {}, "eu, eu", {{"eu", "eu"}, {}}},
      {"everything cleared", {"prod", "eu"}, " , ", {{}, {"prod", "eu"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tag_changes(c.current, c.typed), c.want);
  }
}

TEST(MachineTags, SaveTagsMarksTheDialogEvenWhenNothingChanges) {
  HeadlessUi ui(ImVec2(400, 200));
  const Tags current = {"prod"};
  std::string typed = "prod";
  bool started = false;
  std::optional<TagChanges> asked;
  const auto page = [&] {
    asked = show_save_tags_button(current, typed, started);
  };
  ui.frame(page);
  EXPECT_FALSE(started);
  ASSERT_TRUE(ui.click_text("Save tags", page));
  EXPECT_TRUE(started);
  // No value means there is nothing to send; started is what tells the caller that the button was
  // pressed.
  EXPECT_FALSE(asked);

  typed = "prod, eu";
  // The button sets the flag but the test has to lower it, or the second press would prove
  // nothing.
  started = false;
  ASSERT_TRUE(ui.click_text("Save tags", page));
  EXPECT_TRUE(started);
  EXPECT_EQ(asked, (TagChanges{{"eu"}, {}}));
}

TEST(MachineTags, ARulesTagIsTrimmedLowerCasedAndRefusedUnlessShortLettersDigitsAndDashes) {
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> tag;
    const char* error;
  };
  // 32 is the longest length accepted; the 33-letter case adds one to this same text.
  const std::string longest(32, 'a');
  const Case cases[] = {
      {"capitals are lowered", "Web-1", "web-1", ""},
      {"surrounding blanks are trimmed", "  db  ", "db", ""},
      {"a leading dash", "-web", std::nullopt, "Tags have only letters, digits and dashes"},
      {"an underscore", "web_1", std::nullopt, "Tags have only letters, digits and dashes"},
      {"a blank inside", "web 1", std::nullopt, "Tags have only letters, digits and dashes"},
      {"a letter of another script", "caf\u00e9", std::nullopt,
       "Tags have only letters, digits and dashes"},
      {"32 letters", longest, longest, ""},
      {"33 letters", longest + "a", std::nullopt, "Tags have only letters, digits and dashes"},
      {"spaces only", "   ", std::nullopt, "Choose a tag for the machines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_rule_tag(c.typed, CHOOSE_MACHINES_TAG);
    // A case without a tag expects a refusal, and only then is its error text compared. Blank
    // input has its own message, different from the one for wrong characters.
    if (c.tag) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->tag, *c.tag);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

} // namespace
} // namespace quorvel::desktop::machine_tags_test

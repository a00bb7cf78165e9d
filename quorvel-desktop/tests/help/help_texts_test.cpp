/*
 * Checks the help texts and the two views over them, the page of one topic and the list of all.
 * The button's name, the page's heading and the list's entry need not agree: the topic named "Who
 * decides" is headed and listed as "Signed rules". The pages are drawn headless and then judged by
 * the texts, colours and positions found.
 */
#include "quorvel/desktop/help/help_texts.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

// Texts and button names are matched by index, so a topic added or moved in one place but not in
// the other fails here.
TEST(HelpTexts, EveryHelpButtonTopicHasItsTextUnderTheSameTitle) {
  for (std::size_t topic = 0; topic < HELP_TOPIC_NAMES.size(); ++topic) {
    EXPECT_EQ(help_text(static_cast<int>(topic)).title, HELP_TOPIC_NAMES[topic]);
  }
}

TEST(HelpTopicPage, DrawsItsSectionsWithNumberedStepsAndBulletedNotes) {
  struct Case {
    const char* name;
    int topic;
    const char* heading;
    const char* first_line_of_intro_starts;
    bool has_steps;
  };
  // The last row passes 20 as a plain number instead of a topic and expects the Safety page, so a
  // stored number that no longer fits still gives a page.
  const Case cases[] = {
      {"steps and notes", static_cast<int>(HelpTopic::Terminals), "Terminals", "Command lines",
       true},
      {"no steps: no heading for them", static_cast<int>(HelpTopic::Safety), "Safety",
       "Everything between", false},
      {"headed by its other name", static_cast<int>(HelpTopic::WhoDecides), "Signed rules",
       "Signed rules.", true},
      {"a number from an older list", 20, "Safety", "Everything between", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui({900, 700});
    ui.frame([&] { show_help_topic(c.topic); });
    const auto texts = ui.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, c.heading);
    // rfind with position 0 can only match at the start, so this asks whether the intro begins
    // with these words.
    EXPECT_EQ(texts[1].text.rfind(c.first_line_of_intro_starts, 0), 0u) << texts[1].text;
    EXPECT_EQ(ui.find_text(std::string(HOW_TO_USE_IT)).has_value(), c.has_steps);
    EXPECT_TRUE(ui.find_text(std::string(GOOD_TO_KNOW)));
    const auto bullets = ui.find_texts("\u2022");
    // The count comes from the text itself, so notes can be added without a change here.
    EXPECT_EQ(bullets.size(), help_text(c.topic).good_to_know.size());
    for (const auto& bullet : bullets) {
      EXPECT_EQ(bullet.colour, kit::ACCENT);
    }
    if (c.has_steps) {
      const auto first = ui.find_text("1.");
      ASSERT_TRUE(first);
      EXPECT_EQ(first->colour, kit::ACCENT);
      EXPECT_TRUE(ui.find_text("2."));
    } else {
      EXPECT_FALSE(ui.find_text("1."));
    }
  }
}

TEST(HelpTopicPage, ItemsAreMutedAndStartAtOnePlace) {
  HeadlessUi ui({900, 700});
  ui.frame([] { show_help_topic(static_cast<int>(HelpTopic::Machines)); });
  const auto step = ui.find_text("Add a machine and run the command that appears there. It is "
                                 "online a moment later.");
  const auto note = ui.find_text("Machines need no open port and no public address.");
  ASSERT_TRUE(step && note);
  EXPECT_EQ(step->colour, kit::MUTED);
  EXPECT_EQ(note->colour, kit::MUTED);
  // "1." and the bullet differ in width, so equal left edges show that the marker has a cell of
  // fixed width.
  EXPECT_EQ(step->min.x, note->min.x);
}

TEST(HelpTopicList, ShowsEveryTitleAndAClickChoosesThatTopic) {
  HeadlessUi ui({400, 700});
  int chosen = 0;
  auto page = [&] {
    show_help_topic_list(chosen);
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Signed rules"));
  EXPECT_FALSE(ui.find_text("Who decides"));
  const auto exits = ui.find_text("Exits");
  ASSERT_TRUE(exits);
  ui.click({exits->min.x + 2, exits->min.y + 2}, page);
  EXPECT_EQ(chosen, static_cast<int>(HelpTopic::Exits));
}

} // namespace
} // namespace quorvel::desktop

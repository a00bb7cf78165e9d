/*
 * Checks that a help button is drawn only beside names that are help topics, and that a click on
 * it makes that topic the chosen one. The tests draw into a headless ImGui, note where buttons
 * land, click there and read the choice back through chosen_help_topic.
 */
#include "quorvel/desktop/help/help_button.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(HelpButton, OnlyTopicNamesGetTheButtonAndTheLastClickChoosesTheTopic) {
  EXPECT_EQ(help_topic_named("Machines"), HelpTopic::Machines);
  EXPECT_EQ(help_topic_named("Who decides"), HelpTopic::WhoDecides);
  EXPECT_EQ(help_topic_named("Safety"), HelpTopic::Safety);
  EXPECT_FALSE(help_topic_named("machines"));
  EXPECT_FALSE(help_topic_named("Machines "));
  EXPECT_FALSE(help_topic_named(""));

  HeadlessUi ui;
  std::vector<ImVec2> buttons;
  auto page = [&] {
    buttons.clear();
    for (const char* name : {"Machines", "machines", "Ports"}) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      add_help_button(name);
      // A name without a topic draws nothing and leaves the cursor where it was, so a moved cursor
      // tells that a button was drawn.
      if (ImGui::GetCursorScreenPos().y != at.y) {
        buttons.push_back(at);
      }
    }
  };
  ui.frame(page);
  ASSERT_EQ(buttons.size(), 2u); // "machines" draws nothing
  EXPECT_FALSE(chosen_help_topic());
  ui.click({buttons[0].x + 14, buttons[0].y + 14}, page);
  EXPECT_EQ(chosen_help_topic(), HelpTopic::Machines);
  ui.click({buttons[1].x + 14, buttons[1].y + 14}, page);
  EXPECT_EQ(chosen_help_topic(), HelpTopic::Ports);
}

TEST(HelpButton, ThePageHeaderWithHelpHasTheButtonBesideATitleThatIsATopic) {
  for (const char* title : {"Machines", "Settings"}) {
    SCOPED_TRACE(title);
    HeadlessUi ui;
    auto page = [&] {
      show_page_header_with_help(title, "3 machines, 2 online", [] {});
    };
    ui.frame(page);
    auto shown = ui.find_text(title);
    ASSERT_TRUE(shown);
    ui.click({shown->max.x + 22, shown->min.y + 10}, page);
    // The expected value comes from help_topic_named, so for a title that is no topic the same
    // click must leave nothing chosen.
    EXPECT_EQ(chosen_help_topic(), help_topic_named(title));
  }
}

} // namespace
} // namespace quorvel::desktop

#include "quorvel/desktop/app/help_window.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(HelpWindowWidth, IsTheAppWindowLess170KeptWithin200And470) {
  const std::pair<float, float> cases[] = {{100, 200}, {300, 200},  {370, 200}, {500, 330},
                                           {640, 470}, {1000, 470}, {2000, 470}};
  for (const auto& [app, help] : cases) {
    EXPECT_EQ(help_window_width(app), help) << app;
  }
}

struct HelpWindowTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1000, 700)};
  std::function<void()> page = [] {
    show_help_window();
  };

  HelpWindowTest() {
    ImGuiStyle& style = ImGui::GetStyle();
    kit::apply_app_style(style);
    style.AntiAliasedLines = false;
    style.AntiAliasedFill = false;
    style.WindowBorderSize = 0;
  }
  // Whether a line of the last frame starts with `start`.
  bool shows_line_starting(std::string_view start) const {
    for (const auto& text : ui.texts()) {
      if (std::string_view(text.text).starts_with(start)) {
        return true;
      }
    }
    return false;
  }
  void click_on(const std::string& text) {
    const auto found = ui.find_text(text);
    ASSERT_TRUE(found) << text;
    ui.click({found->min.x + 2, found->min.y + 2}, page);
  }
};

TEST_F(HelpWindowTest, DrawsNothingUntilAHelpButtonChoseATopicThenTheTopicBesideTheList) {
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
  choose_help_topic(HelpTopic::Ports);
  ui.frame(page);
  ui.frame(page, 0.5);
  EXPECT_TRUE(ui.find_text("Help"));
  EXPECT_TRUE(ui.find_text("Signed rules"));
  EXPECT_TRUE(shows_line_starting("Brings one service of a machine"));
  EXPECT_TRUE(ui.find_text("Close"));
  const auto card = ui.bounds_of(kit::MODAL_CARD_STROKE);
  ASSERT_TRUE(card);
  EXPECT_NEAR(card->max.x - card->min.x, 470 + 2 * kit::MODAL_MARGIN, 1);
  EXPECT_LE(card->max.y - card->min.y, HELP_WINDOW_MOST_HEIGHT);
}

TEST_F(HelpWindowTest, ALinkShowsItsTopicInTheOpenWindowAndCloseForgetsTheTopic) {
  choose_help_topic(HelpTopic::Ports);
  ui.frame(page);
  ui.frame(page);
  click_on("Exits");
  ui.frame(page);
  EXPECT_EQ(chosen_help_topic(), HelpTopic::Exits);
  EXPECT_TRUE(ui.find_text("Help"));
  EXPECT_TRUE(shows_line_starting("A machine that your other devices send"));
  EXPECT_FALSE(shows_line_starting("Brings one service of a machine"));

  click_on("Close");
  EXPECT_EQ(chosen_help_topic(), std::nullopt);
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
}

TEST_F(HelpWindowTest, EscapeClosesItAndALaterButtonOpensItAtItsOwnTopic) {
  choose_help_topic(HelpTopic::Ports);
  ui.frame(page);
  ui.frame(page);
  ui.press_key(ImGuiKey_Escape, true);
  ui.frame(page);
  ui.press_key(ImGuiKey_Escape, false);
  EXPECT_EQ(chosen_help_topic(), std::nullopt);
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());

  choose_help_topic(HelpTopic::Files);
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Help"));
  EXPECT_TRUE(shows_line_starting("The files of a machine."));
}

TEST(HelpWindow, InANarrowAppWindowItIs200Wide) {
  HeadlessUi ui(ImVec2(300, 600));
  kit::apply_app_style(ImGui::GetStyle());
  ImGui::GetStyle().AntiAliasedLines = false;
  ImGui::GetStyle().WindowBorderSize = 0;
  choose_help_topic(HelpTopic::Machines);
  ui.frame([] { show_help_window(); });
  ui.frame([] { show_help_window(); });
  const auto card = ui.bounds_of(kit::MODAL_CARD_STROKE);
  ASSERT_TRUE(card);
  EXPECT_NEAR(card->max.x - card->min.x, 200 + 2 * kit::MODAL_MARGIN, 1);
}

} // namespace
} // namespace quorvel::desktop

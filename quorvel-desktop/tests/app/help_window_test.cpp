/*
 * Draws the help window on a headless ImGui screen and checks its texts, its size and the topic
 * behind it. The chosen topic is the state that drives the window: choose_help_topic sets it,
 * show_help_window draws while there is one, and a link, Close or Escape changes it from within a
 * drawn frame. The tests draw frames after a change before they read the texts, which are those of
 * the last frame.
 */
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

struct HelpWindowTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1000, 700)};
  std::function<void()> page = [] {
    show_help_window();
  };

  HelpWindowTest() {
    // `ui` is built before this body runs, and the style calls need the ImGui context it brings.
    ImGuiStyle& style = ImGui::GetStyle();
    kit::apply_app_style(style);
    // ImGui's anti-aliasing puts a soft fringe around shapes; without it the card has plain edges
    // for the size checks, which allow 1 pixel.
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
    // A fatal assertion leaves only this function, so a missing text skips the click and the
    // calling test goes on.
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
  // The stroke runs around the card with its margins, so the 720 grows by MODAL_MARGIN on both
  // sides.
  EXPECT_NEAR(card->max.x - card->min.x, 720 + 2 * kit::MODAL_MARGIN, 1);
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
  // No frame is drawn in between: the topic is already forgotten when the click returns.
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

TEST(HelpWindow, Is720WideWhateverTheAppWindowsWidth) {
  // The app's narrowest window and a wide one.
  for (const float app_width : {900.0f, 1920.0f}) {
    HeadlessUi ui(ImVec2(app_width, 700));
    kit::apply_app_style(ImGui::GetStyle());
    ImGui::GetStyle().AntiAliasedLines = false;
    ImGui::GetStyle().WindowBorderSize = 0;
    choose_help_topic(HelpTopic::Machines);
    ui.frame([] { show_help_window(); });
    ui.frame([] { show_help_window(); });
    const auto card = ui.bounds_of(kit::MODAL_CARD_STROKE);
    ASSERT_TRUE(card) << app_width;
    EXPECT_NEAR(card->max.x - card->min.x, 720 + 2 * kit::MODAL_MARGIN, 1) << app_width;
    // An app width of 900 leaves 180 beside the 720, so both margins fit only if MODAL_MARGIN is
    // at most 90.
    EXPECT_GE(card->min.x, 0) << "the whole window shows in an app window " << app_width;
    forget_chosen_help_topic();
  }
}

} // namespace
} // namespace quorvel::desktop

/*
 * Follows the membership section from its first button through the question to the queued command.
 * The state lives in the fixture, not in the section: each frame hands over the network's name,
 * the confirming flag and the command queue, and a click shows up as a change to the flag or the
 * queue. SetUp applies the app style and draws the first frame, so a test can read texts and
 * colours at once.
 */
#include "quorvel/desktop/page_parts/membership_section.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

struct MembershipSectionTest : ::testing::Test {
  testing::HeadlessUi ui;
  // Holds format marks, so a name that was used as a format string would come out changed.
  std::optional<std::string> network = "home %s {}";
  bool confirming = false;
  AppCommands commands;
  // Reads the fixture's fields anew on each frame, so a test that resets the network only has to
  // draw again.
  std::function<void()> page = [this] {
    draw_membership_section({.network = network, .confirming = confirming, .commands = commands});
  };

  void SetUp() override {
    kit::apply_app_style(ImGui::GetStyle());
    ui.frame(page);
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
  std::optional<kit::Colour> colour_of(const std::string& text) const {
    const auto drawn = ui.find_text(text);
    return drawn ? std::optional(drawn->colour) : std::nullopt;
  }
  void click(const std::string& label) {
    ui.frame(page);
    const auto text = ui.find_text(label);
    ASSERT_TRUE(text) << label;
    ui.click(ImVec2((text->min.x + text->max.x) / 2, (text->min.y + text->max.y) / 2), page);
    // One more frame, as those of the click may still show the buttons from before the state
    // changed.
    ui.frame(page);
  }
};

TEST_F(MembershipSectionTest, LeavingAsksInPlaceAndOnlyLeaveQueuesTheCommand) {
  // The network's name is the control plane's: only text.
  EXPECT_TRUE(shows("This device is in home %s {}."));
  EXPECT_EQ(colour_of("This device is in home %s {}."), kit::TEXT);
  EXPECT_FALSE(shows("Join a network"));
  // "Leave network" is on screen at this point, so this holds only because find_text does not take
  // a part of a label for a match.
  EXPECT_FALSE(shows("Leave"));

  struct Step {
    const char* click;
    bool confirming;
    std::size_t queued;
  };
  // Asks twice: Stay must end the question with nothing queued and leave it possible to ask again
  // before Leave queues the command.
  const Step steps[] = {
      {"Leave network", true, 0},
      {"Stay", false, 0},
      {"Leave network", true, 0},
      {"Leave", false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.click);
    click(step.click);
    EXPECT_EQ(confirming, step.confirming);
    // Parentheses, not braces: this makes step.queued copies, so 0 expects an empty queue and 1 a
    // single command.
    EXPECT_EQ(commands, AppCommands(step.queued, command::LeaveNetwork{}));
    EXPECT_EQ(shows("Leave network"), !step.confirming);
    EXPECT_EQ(shows("Leave"), step.confirming);
    EXPECT_EQ(shows("Stay"), step.confirming);
    EXPECT_EQ(shows("You need a new invite to come back."), step.confirming);
    if (step.confirming) {
      EXPECT_EQ(colour_of("Leave"), kit::RED);
      EXPECT_EQ(colour_of("You need a new invite to come back."), kit::MUTED);
      // The three on one line.
      const auto leave = ui.find_text("Leave");
      const auto warning = ui.find_text("You need a new invite to come back.");
      // Compares the middles with 2 points of slack, so a difference in height between the texts
      // does not matter. The checks after it fix the order Leave, Stay, warning.
      EXPECT_NEAR((leave->min.y + leave->max.y) / 2, (warning->min.y + warning->max.y) / 2, 2);
      EXPECT_LT(leave->max.x, ui.find_text("Stay")->min.x);
      EXPECT_LT(ui.find_text("Stay")->max.x, warning->min.x);
    }
  }
}

TEST_F(MembershipSectionTest, TheConfirmationStaysOverFramesUntilOneOfItsButtons) {
  click("Leave network");
  // Nothing is pressed in these frames, so a confirmation that ended by mere redrawing would show
  // here.
  for (int i = 0; i < 5; ++i) {
    ui.frame(page);
  }
  EXPECT_TRUE(confirming);
  EXPECT_TRUE(shows("Stay"));
  EXPECT_TRUE(commands.empty());
}

TEST_F(MembershipSectionTest, OutsideANetworkOnlyTheGreySentenceAndJoinAreDrawn) {
  network.reset();
  // A confirmation left over from the network before has no row to show in.
  confirming = true;
  ui.frame(page);
  EXPECT_TRUE(shows("This device is not in a network."));
  EXPECT_EQ(colour_of("This device is not in a network."), kit::MUTED);
  EXPECT_EQ(colour_of("Join a network"), kit::ON_ACCENT);
  for (const char* absent :
       {"Leave network", "Leave", "Stay", "You need a new invite to come back."}) {
    EXPECT_FALSE(shows(absent)) << absent;
  }
  click("Join a network");
  // Joining queues the same command as Leave does, at the first click and without a question.
  EXPECT_EQ(commands, AppCommands{command::LeaveNetwork{}});
}

TEST_F(MembershipSectionTest, TheKeyboardReachesLeaveNetworkAndSpaceAsks) {
  // Tab gives the first button the focus; Space presses it.
  for (const ImGuiKey_ key : {ImGuiKey_Tab, ImGuiKey_Space}) {
    ui.press_key(key, true);
    ui.frame(page);
    ui.press_key(key, false);
    ui.frame(page);
  }
  EXPECT_TRUE(confirming);
  EXPECT_TRUE(commands.empty());
}

} // namespace
} // namespace quorvel::desktop

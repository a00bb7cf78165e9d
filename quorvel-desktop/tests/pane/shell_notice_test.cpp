/*
 * Checks what a pane says when its shell is not simply running: first the notice that shell_notice
 * makes from a status and a machine name, then the buttons that add_notice_buttons draws and the
 * actions they append, and last the space that centres those buttons. Only the button test draws,
 * in a headless window that it moves the mouse over and clicks.
 */
#include "quorvel/desktop/pane/shell_notice.h"

#include "quorvel/desktop/kit/app_style.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

TEST(ShellNotice, EachStatusHasItsTextsColourAndBusyFlag) {
  // A long id as it occurs in error texts. The expected notices never show it: the failure gets a
  // text of its own, and in the last case the name "alpha" takes its place.
  const std::string id(64, 'f');
  struct Case {
    ShellStatus status;
    std::optional<PaneNotice> notice;
  };
  // The attempt is named from the third on. An end without a code reads like code 0, and
  // 3221225786 is above the largest signed 32-bit number, so a code has to be printed unsigned.
  // Cases without a fourth value leave the busy flag at its default.
  const std::vector<Case> cases = {
      {shell_status::Starting{},
       PaneNotice{"Starting a new shell on alpha\u2026", "", kit::opaque(94, 224, 192), true}},
      {shell_status::Running{}, std::nullopt},
      {shell_status::Reconnecting{1},
       PaneNotice{"Connection to alpha lost", "Reconnecting. What you type now is not sent.",
                  kit::opaque(240, 191, 108), true}},
      {shell_status::Reconnecting{2},
       PaneNotice{"Connection to alpha lost", "Reconnecting. What you type now is not sent.",
                  kit::opaque(240, 191, 108), true}},
      {shell_status::Reconnecting{3},
       PaneNotice{"Connection to alpha lost",
                  "Reconnecting, attempt 3. What you type now is not sent.",
                  kit::opaque(240, 191, 108), true}},
      {shell_status::Ended{0}, PaneNotice{"The shell has ended", "", kit::opaque(152, 161, 179)}},
      {shell_status::Ended{}, PaneNotice{"The shell has ended", "", kit::opaque(152, 161, 179)}},
      {shell_status::Ended{127},
       PaneNotice{"The shell ended with code 127", "", kit::opaque(152, 161, 179)}},
      {shell_status::Ended{3221225786U},
       PaneNotice{"The shell ended with code 3221225786", "", kit::opaque(152, 161, 179)}},
      {shell_status::Failed{"connection to " + id + ": timed out"},
       PaneNotice{"Could not open a shell on alpha",
                  "It did not answer. Check that it is switched on and online, then try again.",
                  kit::opaque(242, 125, 133)}},
      {shell_status::Gone{"agent " + id + " stopped the shell"},
       PaneNotice{"The shell on alpha is gone", "Agent alpha stopped the shell",
                  kit::opaque(242, 125, 133)}},
  };
  for (const Case& c : cases) {
    // The index tells only which kind of status failed; the three Reconnecting cases share one, as
    // do the four Ended cases.
    EXPECT_EQ(shell_notice(c.status, "alpha"), c.notice) << c.status.index();
  }
}

TEST(ShellNotice, TheButtonsAskForANewShellOrToCloseAndSayWhatEnterDoes) {
  for (const bool active : {true, false}) {
    testing::HeadlessUi ui(ImVec2(800, 400));
    kit::apply_app_style(ImGui::GetStyle());
    std::vector<PaneAction> actions;
    const auto page = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 400));
      ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration);
      add_notice_buttons(START_A_NEW_SHELL, active, actions);
      ImGui::End();
    };
    // Drawn once before any search, since the positions to hover and click come from the drawn
    // texts.
    ui.frame(page);
    const auto new_shell = ui.find_text("Start a new shell");
    const auto close = ui.find_text("Close");
    ASSERT_TRUE(new_shell.has_value());
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(new_shell->colour, kit::opaque(6, 34, 28));
    EXPECT_EQ(close->colour, kit::opaque(231, 234, 240));
    EXPECT_GT(close->min.x, new_shell->max.x);

    const ImVec2 at{(new_shell->min.x + new_shell->max.x) / 2,
                    (new_shell->min.y + new_shell->max.y) / 2};
    ui.move_mouse(at);
    ui.frame(page);
    ui.frame(page);
    // With the mouse resting on the button, exactly one of the two hints shows: the Enter key is
    // promised only where the pane is active.
    EXPECT_EQ(ui.find_text("Or press Enter").has_value(), active);
    EXPECT_EQ(ui.find_text("Runs on the same machine").has_value(), !active);
    ui.click(at, page);
    ui.click(ImVec2{(close->min.x + close->max.x) / 2, (close->min.y + close->max.y) / 2}, page);
    EXPECT_EQ(actions, (std::vector<PaneAction>{PaneAction::NewShell, PaneAction::CloseAndStop}));
  }
}

TEST(ShellNotice, TheCardCentresItsButtonsOnWholeThirtySecondsOfAPoint) {
  EXPECT_EQ(notice_buttons_lead(100), 0);
  EXPECT_EQ(notice_buttons_lead(380), 100);
  // A lead of 100 in 380 points means the buttons take 180. Here (181.1 - 180) / 2 is 0.55, or
  // 17.6 thirty-seconds, which becomes 18 / 32 = 0.5625. Such fractions are exact in a float, so
  // plain equality holds.
  EXPECT_EQ(notice_buttons_lead(181.1f), 0.5625f);
}

} // namespace
} // namespace quorvel::desktop

/*
 * Checks what closing the window does, from the bare decision to the keys pressed in the dialog.
 * The decision and the sentences about running work are plain functions, tested as tables. The
 * dialog is drawn in a headless Dear ImGui window, where each key press runs frames and the
 * answers are gathered across them.
 */
#include "quorvel/desktop/presence/window_presence.h"

#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop {
namespace {

TEST(DecideClose, TheTrayAndTheTwoPreferencesChooseBetweenHidingAskingAndQuitting) {
  struct Case {
    const char* name;
    bool keep_running;
    bool chosen;
    bool tray;
    bool work;
    CloseDecision decision;
  };
  // Without a tray there is nowhere to hide, so keep_running counts only where a tray exists. The
  // question comes up while the person has not chosen yet, even with work running. Where the app
  // would quit, running work turns Quit into ConfirmQuit.
  const Case cases[] = {
      {"first close with a tray", true, false, true, false, CloseDecision::AskKeepRunning},
      {"first close with a tray, shells open", true, false, true, true,
       CloseDecision::AskKeepRunning},
      {"chosen to keep running", true, true, true, true, CloseDecision::HideToTray},
      {"no tray: never hides", true, true, false, false, CloseDecision::Quit},
      {"no tray, work would stop", true, true, false, true, CloseDecision::ConfirmQuit},
      {"keep running off, a transfer runs", false, true, true, true, CloseDecision::ConfirmQuit},
      {"keep running off, nothing runs", false, true, true, false, CloseDecision::Quit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefs prefs;
    prefs.keep_running = c.keep_running;
    prefs.keep_running_chosen = c.chosen;
    EXPECT_EQ(decide_close(prefs, c.tray, c.work), c.decision);
  }
}

TEST(DescribeWorkThatWouldStop, SentencesForEditsShellsAndCopiesInThatOrder) {
  struct Case {
    const char* name;
    RunningWork work;
    std::optional<std::string> text;
  };
  // shell_machines has one entry per open shell, so c, a, b, a are 4 shells, while the machines
  // are named once each and sorted. Nothing running gives no text at all rather than an empty one.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"one shell and two copies",
       {.shell_machines = {"alpha"}, .transfers = 2},
       "1 shell is open on alpha. It and everything running in it will stop. 2 files are still "
       "being copied."},
      {"shells on three machines, one twice",
       {.shell_machines = {"c", "a", "b", "a"}},
       "4 shells are open on a, b and c. They and everything running in them will stop."},
      {"only an unsaved edit",
       {.unsaved_file = "notes.txt"},
       "Your changes to “notes.txt” are not saved."},
      {"an edit and one copy",
       {.unsaved_file = "a.conf", .transfers = 1},
       "Your changes to “a.conf” are not saved. 1 file is still being copied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_work_that_would_stop(c.work), c.text);
  }
}

// The leave dialog in the app's look, with what its rows answered on any frame so far.
struct LeaveDialog {
  LeaveQuestion question;
  testing::HeadlessUi ui{ImVec2(1280, 800)};
  LeaveAnswer answered;
  // Captures this, so a LeaveDialog has to stay where it was built; a copied or moved one would
  // draw into the old object.
  std::function<void()> page = [this] {
    kit::show_modal_dialog("leave", "Keep Quorvel running?", 420, [this] {
      const LeaveAnswer answer = show_leave_dialog_body(question, std::nullopt);
      // The body is drawn anew each frame and reports an answer for that frame, so the answers are
      // collected with "or". Overwriting them would lose a press as soon as the next frame is
      // drawn.
      answered.keep = answered.keep || answer.keep;
      answered.quit = answered.quit || answer.quit;
    });
  };

  explicit LeaveDialog(LeaveQuestion asked) : question(asked) {
    ui.use_app_style();
    // Two frames are drawn before a test sends a key, so the input meets a dialog that is already
    // up.
    ui.frame(page);
    ui.frame(page);
  }
  // The key held over a frame, then let go.
  void press(ImGuiKey_ key) { ui.tap_key(key, page); }
  // Whether the focus ring stands around the button labelled `label`.
  bool ring_around(const std::string& label) {
    // The ring is recognised by its colour and has to enclose the label on all four sides. A ring
    // or label that is not drawn gives false.
    const auto ring = ui.bounds_of(kit::ACCENT);
    const auto text = ui.find_text(label);
    return ring && text && ring->min.x < text->min.x && text->max.x < ring->max.x &&
           ring->min.y < text->min.y && text->max.y < ring->max.y;
  }
};

TEST(LeaveDialog, EnterTakesTheDefaultAnswerOnlyWhileNothingIsFocused) {
  {
    SCOPED_TRACE("keep-running form, Enter right away");
    LeaveDialog dialog(LeaveQuestion::KeepRunning);
    dialog.press(ImGuiKey_Enter);
    EXPECT_TRUE(dialog.answered.keep);
    EXPECT_FALSE(dialog.answered.quit);
  }
  {
    SCOPED_TRACE("quit form, Enter right away");
    LeaveDialog dialog(LeaveQuestion::ConfirmQuit);
    dialog.press(ImGuiKey_Enter);
    // Quitting would stop work, so this form has no default answer and Enter alone does nothing.
    EXPECT_FALSE(dialog.answered.keep);
    EXPECT_FALSE(dialog.answered.quit);
  }
  {
    // The keyboard's focus on "Quit": Enter presses that button and nothing else.
    SCOPED_TRACE("keep-running form, Enter on a focused Quit");
    LeaveDialog dialog(LeaveQuestion::KeepRunning);
    // Tab brings the focus into the dialog and the arrow moves it on to "Quit". The ring is
    // checked before Enter, so a change in the focus order fails there and not as a wrong answer.
    dialog.press(ImGuiKey_Tab);
    dialog.press(ImGuiKey_RightArrow);
    ASSERT_TRUE(dialog.ring_around("Quit"));
    ASSERT_FALSE(dialog.answered.keep || dialog.answered.quit);
    dialog.press(ImGuiKey_Enter);
    EXPECT_TRUE(dialog.answered.quit);
    EXPECT_FALSE(dialog.answered.keep) << "Enter also took the default answer";
  }
}

} // namespace
} // namespace quorvel::desktop

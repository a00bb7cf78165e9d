/*
 * Draws the keep-awake switch, its asking row and the connection check button in a headless window
 * and presses them by their text. A lambda draws the widget and also takes in its answer, and it
 * goes both to frame and to click_text, so a press is handled by the same code that draws. The
 * tests own the state between frames (wanted, enabled, running) and count how many starts were
 * reported.
 */
#include "quorvel/desktop/machines/machine_checks.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::machine_checks_test {
namespace {

using testing::HeadlessUi;

TEST(MachineChecks, TheKeepAwakeSwitchFlipsOnlyWhileNoChangeRuns) {
  HeadlessUi ui(ImVec2(600, 300));
  bool wanted = false;
  bool enabled = true;
  int started = 0;
  const auto page = [&] {
    if (show_keep_awake_switch("It stays on while plugged in.", wanted, enabled)) {
      ++started;
    }
  };
  ui.frame(page);
  ASSERT_TRUE(ui.click_text("Keep this machine awake", page));
  EXPECT_TRUE(wanted);
  EXPECT_EQ(started, 1);

  enabled = false;
  ui.frame(page);
  // The result of click_text is left unasserted: what matters is that wanted stays true and
  // started stays 1 while enabled is false.
  ui.click_text("Keep this machine awake", page);
  EXPECT_TRUE(wanted);
  EXPECT_EQ(started, 1);
}

TEST(MachineChecks, WhileAskingTheRowReadsAskingAndTakesNoClick) {
  HeadlessUi ui(ImVec2(600, 300));
  const auto page = [] {
    show_keep_awake_asking();
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Keep this machine awake"));
  EXPECT_TRUE(ui.find_text("Asking the machine\u2026"));
  // Clicking it changes nothing visible: it is still the asking row.
  ui.click_text("Keep this machine awake", page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Asking the machine\u2026"));
}

TEST(MachineChecks, ACheckStartsOnceAndTheButtonReadsCheckingWhileItRuns) {
  HeadlessUi ui(ImVec2(600, 300));
  bool running = false;
  int started = 0;
  const auto page = [&] {
    if (show_connection_check_button(!running)) {
      ++started;
      // The page sets this as soon as a start is reported, so the next drawing passes false and
      // gets the Checking label.
      running = true;
    }
  };
  ui.frame(page);
  const auto note =
      ui.find_text("Directly or through a relay, and whether another VPN slows it down.");
  ASSERT_TRUE(note);
  EXPECT_EQ(kit::to_string(note->colour), kit::to_string(kit::MUTED));
  ASSERT_TRUE(ui.click_text("Check the connection", page));
  EXPECT_EQ(started, 1);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Checking\u2026"));
  EXPECT_FALSE(ui.find_text("Check the connection"));
  // A press on the Checking label must not start a second check, so the count stays at 1.
  ui.click_text("Checking\u2026", page);
  EXPECT_EQ(started, 1);

  // Once it finished, the button starts a new check.
  running = false;
  ui.frame(page);
  ASSERT_TRUE(ui.click_text("Check the connection", page));
  EXPECT_EQ(started, 2);
}

} // namespace
} // namespace quorvel::desktop::machine_checks_test

#include "quorvel/desktop/presence/window_presence.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace quorvel::desktop

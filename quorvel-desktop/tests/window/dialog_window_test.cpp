// The app's dialogs in its real window on an Xvfb screen, each kept open over the page by the
// window program with a sample record and answered as a person answers it: Escape, a click on
// the dimmed backdrop, Enter, Tab then Space, and a click on each button, aimed by the label the
// program writes for each control it draws. The program prints every request the answer raised
// and the dialog's end, and opens the dialog again; each dialog is saved as
// <build>/screenshots/dialogs-<id>[-<form>].png.

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::ProgramOnScreen;
using testing::XvfbScreen;

// One thing the person does to the dialog.
struct Answer {
  enum Kind { Key, Backdrop, Margin, Tab, Click } kind;
  // The key's name for xdotool, or the label clicked.
  std::string what;
};

Answer key(std::string name) {
  return {Answer::Key, std::move(name)};
}
Answer click(std::string label) {
  return {Answer::Click, std::move(label)};
}
const Answer ESCAPE = key("Escape");
const Answer ENTER = key("Return");
const Answer SPACE = key("space");
const Answer BACKDROP{Answer::Backdrop, ""};
// A click on the dialog's margin, left of its first control, and the wait until no control
// shows the keyboard focus any more: the Tabs after it start from the dialog's top.
const Answer MARGIN{Answer::Margin, ""};
// Tab, and the wait until the window shows the focus moved on.
const Answer TAB{Answer::Tab, ""};

// Answers given one after the other while the dialog is open, and what the program printed from
// the first of them up to the dialog's end. A dialog that an answer leaves open is closed with
// Escape afterwards, which raises nothing.
struct Step {
  std::vector<Answer> answers;
  std::string printed;
};

// How a failure names the answer.
std::string name_of(const Answer& answer) {
  switch (answer.kind) {
  case Answer::Backdrop:
    return "backdrop";
  case Answer::Margin:
    return "margin";
  case Answer::Tab:
    return "Tab";
  case Answer::Key:
  case Answer::Click:
    return answer.what;
  }
  return {};
}

class DialogWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() { screen_ = XvfbScreen::start("1280x800x24").release(); }
  static void TearDownTestSuite() {
    delete screen_;
    screen_ = nullptr;
  }

  void SetUp() override {
    if (!base::testing::command_output("command -v xdotool")) {
      GTEST_SKIP() << "xdotool is not installed";
    }
    if (screen_ == nullptr) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove(labels_, ignored);
  }

  // The window program keeping `dialog` open, once it stands on the screen with the keyboard.
  void start(const std::string& dialog, const std::vector<std::string>& arguments = {}) {
    dialog_ = dialog;
    std::string shot = "dialogs-" + dialog;
    std::replace(shot.begin(), shot.end(), ':', '-');
    labels_ = std::filesystem::temp_directory_path() /
              ("quorvel-dialog-labels-" + std::to_string(::getpid()));
    std::vector<std::string> command = {QUORVEL_APP_WINDOW,
                                        "--frames",
                                        "0",
                                        "--show",
                                        dialog,
                                        "--labels",
                                        labels_.string(),
                                        "--screenshot",
                                        (testing::screenshots_folder() / (shot + ".png")).string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    app_ = ProgramOnScreen::start(*screen_, command);
    ASSERT_TRUE(app_) << "the app did not start";
    const std::optional<std::string> window = app_->find_window();
    ASSERT_TRUE(window) << app_->output();
    ASSERT_TRUE(app_->xdotool("windowfocus --sync " + *window));
    shown_ = 0;
    wait_until_it_stands();
  }

  // Gives the answers of `step` and returns what the program printed about the dialog from
  // then on up to its end ("raised FLAG" lines, then "closed"); the dialog stands again once
  // this returns.
  std::string answer(const Step& step) {
    const std::size_t from = app_->output().size();
    for (const Answer& each : step.answers) {
      give(each);
    }
    const std::string closed = dialog_ + " closed\n";
    // A dialog still open after a while was left open by the answer.
    if (!app_->wait_for_after(from, closed, std::chrono::seconds(2))) {
      give(ESCAPE);
      if (!app_->wait_for_after(from, closed)) {
        ADD_FAILURE() << "the dialog did not close\n" << app_->output();
        return {};
      }
    }
    const std::string output = app_->output();
    std::istringstream lines(output.substr(from, output.find(closed, from) + closed.size() - from));
    std::string printed;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(dialog_ + " ") && !line.ends_with(" shows") &&
          !line.ends_with(" opened")) {
        printed += line.substr(dialog_.size() + 1) + "\n";
      }
    }
    wait_until_it_stands();
    return printed;
  }

  // A dialog and what each answer to it prints.
  struct Shown {
    std::string dialog;
    std::vector<Step> steps;
    // False for a dialog that only its own button ends.
    bool escape_closes = true;
  };

  // Each dialog in turn in a program of its own: Escape and a click on the backdrop close it
  // without a request (where they close it at all), then its own steps.
  void run_each(const std::vector<Shown>& dialogs) {
    for (const Shown& shown : dialogs) {
      SCOPED_TRACE(shown.dialog);
      start(shown.dialog);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
      if (shown.escape_closes) {
        run({{{ESCAPE}, "closed\n"}, {{BACKDROP}, "closed\n"}});
      }
      run(shown.steps);
    }
  }

  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      std::string what;
      for (const Answer& each : step.answers) {
        what += (what.empty() ? "" : ", ") + name_of(each);
      }
      SCOPED_TRACE(what);
      EXPECT_EQ(answer(step), step.printed) << app_->output();
    }
  }

private:
  void give(const Answer& answer) {
    switch (answer.kind) {
    case Answer::Key:
      tap(answer.what);
      break;
    case Answer::Backdrop:
      // The corner of the window, far from every dialog.
      EXPECT_TRUE(app_->click_at_seen(labels_, 20, 20));
      break;
    case Answer::Margin: {
      const std::vector<testing::LabelledControl> controls = testing::read_labels(labels_);
      ASSERT_FALSE(controls.empty()) << "the dialog has no control";
      const testing::LabelledControl& first = controls.front();
      EXPECT_TRUE(app_->click_at_seen(labels_, first.min_x - 11, (first.min_y + first.max_y) / 2));
      for (int look = 0; look < 500 && focused_label(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(focused_label()) << "a click kept the focus on " << *focused_label();
      break;
    }
    case Answer::Tab: {
      const std::optional<std::string> before = focused_label();
      tap("Tab");
      // The next key goes to the control that took the focus, once the window shows it there.
      std::optional<std::string> now = before;
      for (int look = 0; look < 500 && (!now || now == before); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = focused_label();
      }
      EXPECT_TRUE(now && now != before)
          << "Tab moved the focus nowhere from " << before.value_or("nothing");
      break;
    }
    case Answer::Click:
      EXPECT_TRUE(app_->click_label(labels_, answer.what)) << "no control reads " << answer.what;
      break;
    }
  }

  // A key pressed and let go once the window drew a frame that saw it down: the window sees only
  // what holds when a frame begins, so a key let go before that would never arrive (on a busy
  // machine the key can reach the window frames after it was sent), and one held over several
  // frames would be pressed again by ImGui's key repeat. The next key waits until this one is
  // seen let go.
  void tap(const std::string& key) {
    EXPECT_TRUE(app_->xdotool("keydown " + key));
    EXPECT_TRUE(wait_for_keys_down(true)) << "the window never saw " << key << " down";
    EXPECT_TRUE(app_->xdotool("keyup " + key));
    EXPECT_TRUE(wait_for_keys_down(false)) << "the window never saw " << key << " let go";
  }

  // Until the last frame saw a key held down, or none.
  bool wait_for_keys_down(bool down) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(labels_);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("keys-down ") && (line != "keys-down 0") == down) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The label of the control holding the keyboard focus in the last frame.
  std::optional<std::string> focused_label() const {
    for (const testing::LabelledControl& control : testing::read_labels(labels_)) {
      if (control.focused) {
        return control.label;
      }
    }
    return std::nullopt;
  }

  void wait_until_it_stands() {
    ++shown_;
    const std::string line = dialog_ + " shows\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(app_->output(), line) < shown_) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << app_->output();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static std::size_t count(const std::string& text, const std::string& line) {
    std::size_t found = 0;
    for (std::size_t at = text.find(line); at != std::string::npos;
         at = text.find(line, at + line.size())) {
      ++found;
    }
    return found;
  }

  static XvfbScreen* screen_;
  std::unique_ptr<ProgramOnScreen> app_;
  std::filesystem::path labels_;
  std::string dialog_;
  std::size_t shown_ = 0;
};

XvfbScreen* DialogWindow::screen_ = nullptr;

TEST_F(DialogWindow, KeepRunningQuestionKeepsOnEnterAndEachButtonRaisesItsAnswer) {
  start("leave:keep-running");
  run({
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      {{ENTER}, "raised keep running\nclosed\n"},
      {{MARGIN, TAB, SPACE}, "raised keep running\nclosed\n"},
      {{MARGIN, TAB, TAB, SPACE}, "raised quit\nclosed\n"},
      // Enter presses the button holding the focus, and only that one.
      {{MARGIN, TAB, TAB, ENTER}, "raised quit\nclosed\n"},
      {{click("Keep running")}, "raised keep running\nclosed\n"},
      {{click("Quit")}, "raised quit\nclosed\n"},
  });
}

TEST_F(DialogWindow, QuitQuestionDoesNotQuitOnEnter) {
  start("leave:quit");
  run({
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      {{ENTER}, "closed\n"},
      {{MARGIN, TAB, SPACE}, "raised quit\nclosed\n"},
      {{MARGIN, TAB, TAB, SPACE}, "raised keep running\nclosed\n"},
      {{MARGIN, TAB, ENTER}, "raised quit\nclosed\n"},
      {{click("Quit")}, "raised quit\nclosed\n"},
      {{click("Keep running")}, "raised keep running\nclosed\n"},
  });
}

TEST_F(DialogWindow, HelpWindowClosesByItsButtonEscapeAndTheBackdropOnly) {
  start("help-window", {"--connected"});
  run({
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      // Enter has no button to press here: only the Escape after it closes the window.
      {{ENTER}, "closed\n"},
      {{MARGIN, TAB, SPACE}, "closed\n"},
      {{click("Close")}, "closed\n"},
  });
}

TEST_F(DialogWindow, ProblemReportSavesTogglesTheTextAndIsDroppedByDontSend) {
  start("problem-report");
  run({
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      {{ENTER}, "closed\n"},
      {{MARGIN, TAB, SPACE}, "raised save\nclosed\n"},
      {{MARGIN, TAB, TAB, SPACE}, "raised toggle\nclosed\n"},
      {{MARGIN, TAB, TAB, TAB, SPACE}, "raised don't send\nclosed\n"},
      {{click("Save report…")}, "raised save\nclosed\n"},
      // The toggle's label follows the text shown.
      {{click("See what's sent"), click("Hide what's sent")},
       "raised toggle\nraised toggle\nclosed\n"},
      {{click("Don't send")}, "raised don't send\nclosed\n"},
  });
}

TEST_F(DialogWindow, UpdatePromptStartsOrIsPutOffAndEnterDoesNothing) {
  start("update");
  run({
      // The sample's download stalled, so the prompt first offers to try again.
      {{click("Try again")}, "raised start\nclosed\n"},
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      {{ENTER}, "closed\n"},
      // The link "What's new" in the offer's line comes first.
      {{MARGIN, TAB, TAB, SPACE}, "raised start\nclosed\n"},
      {{MARGIN, TAB, TAB, TAB, SPACE}, "raised later\nclosed\n"},
      {{click("Update now")}, "raised start\nclosed\n"},
      {{click("Later")}, "raised later\nclosed\n"},
  });
}

TEST_F(DialogWindow, CommandLineRequestIsAllowedOrRefusedAndClosingRefusesIt) {
  start("command-line");
  run({
      {{ESCAPE}, "closed\n"},
      {{BACKDROP}, "closed\n"},
      // A click inside the dialog, on its margin, leaves it open; the Escape after it closes it.
      {{MARGIN}, "closed\n"},
      {{ENTER}, "closed\n"},
      {{MARGIN, TAB, SPACE}, "raised allow\nclosed\n"},
      {{MARGIN, TAB, TAB, SPACE}, "raised deny\nclosed\n"},
      {{click("Allow")}, "raised allow\nclosed\n"},
      {{click("Do not allow")}, "raised deny\nclosed\n"},
  });
}

TEST_F(DialogWindow, SignedRulesDialogsAnswerByTheirButtonsAndAWrongCodeStaysOpen) {
  run_each({
      {"trust-on",
       {
           {{ENTER}, "closed\n"},
           {{click("Go on")}, "raised turn on\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      // Nothing typed back: "I wrote it down" and Enter say so and leave the code on the screen.
      {"trust-code:first",
       {
           {{ENTER}, "closed\n"},
           {{click("I wrote it down")}, "says That is not what the code has there.\nclosed\n"},
           {{click("Later")}, "raised second\nclosed\n"},
       }},
      {"trust-upgrade",
       {
           {{ENTER}, "closed\n"},
           {{click("Go on")}, "raised start\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"trust-recover",
       {
           {{ENTER}, "closed\n"},
           {{click("Go on")}, "raised start\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      // Without this device's ID known, the click says so in place of starting.
      {"add-network:signed",
       {
           {{ENTER}, "closed\n"},
           {{click("Add this network")},
            "says this device's ID is not known yet; try again in a moment\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"add-network:unsigned",
       {
           {{ENTER}, "closed\n"},
           {{click("Go to Who decides")}, "raised go to who decides\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"trust-code:replacement",
       {
           {{ENTER}, "closed\n"},
           {{click("I wrote it down")}, "says That is not what the code has there.\nclosed\n"},
           {{click("Cancel")}, "raised second\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, NetworkChangesConfirmOnEnterAndByTheirButton) {
  run_each({
      {"make-key",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Make the key")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"revoke-key",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Revoke")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"own-relay",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Use it")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"clear-relays",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Use the server's relays")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"sso",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Check and save")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"sso-off",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Turn off")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, NameHttpsAgentAndOfferDialogsActOnlyByTheirButton) {
  run_each({
      {"remove-dns",
       {
           {{ENTER}, "closed\n"},
           {{click("Remove")}, "raised remove\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"serve-https",
       {
           {{ENTER}, "closed\n"},
           {{click("Serve")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"offer-network",
       {
           {{ENTER}, "closed\n"},
           {{click("Offer")}, "raised offer\nclosed\n"},
           {{click("Stop offering it")}, "raised stop offering\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"agent-off",
       {
           {{ENTER}, "closed\n"},
           {{click("Turn off")}, "raised turn off\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, WebsiteDialogsAnswerOnlyByTheirButtons) {
  run_each({
      {"website-wish:stands-out",
       {
           {{ENTER}, "closed\n"},
           {{click("Yes, make the change")}, "raised yes\nclosed\n"},
           {{click("No")}, "raised no\nclosed\n"},
       }},
      // Only "No" is offered for what the app does not do.
      {"website-wish:unsupported",
       {
           {{ENTER}, "closed\n"},
           {{click("No")}, "raised no\nclosed\n"},
       }},
      {"other-website",
       {
           {{ENTER}, "closed\n"},
           {{click("Use the new address")}, "raised use\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      // The tickets are nowhere else: Escape and the backdrop leave them on the screen.
      {"website-tickets",
       {
           {{click("Done")}, "raised done\nclosed\n"},
           {{ESCAPE, click("Done")}, "raised done\nclosed\n"},
           {{BACKDROP, click("Done")}, "raised done\nclosed\n"},
       },
       false},
  });
}

TEST_F(DialogWindow, AccessDialogsOpenAPortOnEnterAndRemoveOnlyByTheButton) {
  run_each({
      {"add-rule",
       {
           {{ENTER}, "closed\n"},
           {{click("Save rule")}, "raised save\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"remove-rule",
       {
           {{ENTER}, "closed\n"},
           {{click("Remove rule")}, "raised remove\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"remove-port-rule",
       {
           {{ENTER}, "closed\n"},
           {{click("Remove rule")}, "raised remove\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"open-port",
       {
           {{ENTER}, "raised open\nclosed\n"},
           {{click("Open")}, "raised open\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"confirm-keep",
       {
           {{ENTER}, "closed\n"},
           {{click("Remove older activity")}, "raised remove\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, FileDialogsKeepEnterAwayFromWhatCannotBeUndone) {
  run_each({
      {"admin-password",
       {
           {{ENTER}, "closed\n"},
           {{click("Continue")}, "raised proceed\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"file-name",
       {
           {{ENTER}, "closed\n"},
           {{click("Create")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      // "Cancel" holds the focus from the start: Enter and Space press it, not "Delete".
      {"file-move",
       {
           {{ENTER}, "closed\n"},
           {{click("Move here")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"file-delete",
       {
           {{ENTER}, "raised second\nclosed\n"},
           {{SPACE}, "raised second\nclosed\n"},
           {{click("Delete")}, "raised remove\nclosed\n"},
           {{click("Cancel")}, "raised second\nclosed\n"},
       }},
      // "Keep both" holds the focus from the start.
      {"file-exists",
       {
           {{ENTER}, "raised keep both\nclosed\n"},
           {{TAB, SPACE}, "raised replace\nclosed\n"},
           {{click("Keep both")}, "raised keep both\nclosed\n"},
           {{click("Replace")}, "raised replace\nclosed\n"},
           {{click("Skip")}, "raised skip\nclosed\n"},
       }},
      {"editor-question:conflict",
       {
           {{ENTER}, "closed\n"},
           {{click("Replace it with mine")}, "raised first\nclosed\n"},
           {{click("Load it and lose mine")}, "raised second\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"editor-question:unsaved",
       {
           {{ENTER}, "raised first\nclosed\n"},
           {{click("Save")}, "raised first\nclosed\n"},
           {{click("Don\u2019t save")}, "raised second\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, PeopleDialogsActOnEnterAndByTheirButton) {
  run_each({
      {"invite",
       {
           {{ENTER}, "raised create\nclosed\n"},
           {{click("Create invite")}, "raised create\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"confirm-person:remove",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Remove person")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"confirm-person:make-admin",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Make admin")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"confirm-person:make-member",
       {
           {{ENTER}, "raised confirm\nclosed\n"},
           {{click("Make member")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, AddingAMachineByIdAddsOnEnterAndHasNoCancel) {
  run_each({
      {"add-by-id",
       {
           {{ENTER}, "raised add\nclosed\n"},
           {{click("Add")}, "raised add\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, UpdateDialogsAnswerOnlyByTheirButtons) {
  run_each({
      {"update-installed",
       {
           {{ENTER}, "closed\n"},
           {{click("Open it now")}, "raised open now\nclosed\n"},
           {{click("Later")}, "raised later\nclosed\n"},
       }},
      {"update-devices",
       {
           {{ENTER}, "closed\n"},
           {{click("Update")}, "raised confirm\nclosed\n"},
           {{click("Cancel")}, "raised cancel\nclosed\n"},
       }},
      {"whats-new-window",
       {
           {{ENTER}, "closed\n"},
           {{click("Close")}, "raised close\nclosed\n"},
       }},
  });
}

TEST_F(DialogWindow, ClosingTerminalsIsEnterUnlessKeepingThemHoldsTheFocus) {
  run_each({
      {"close-terminals",
       {
           {{ENTER}, "raised close\nclosed\n"},
           {{MARGIN, TAB, SPACE}, "raised close\nclosed\n"},
           {{MARGIN, TAB, TAB, SPACE}, "raised keep\nclosed\n"},
           {{MARGIN, TAB, TAB, ENTER}, "raised keep\nclosed\n"},
           {{click("Close them")}, "raised close\nclosed\n"},
           {{click("Keep them")}, "raised keep\nclosed\n"},
       }},
  });
}

} // namespace
} // namespace quorvel::desktop

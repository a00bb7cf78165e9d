/*
 * Takes the add-a-machine dialog from the text of its join commands, through the outcome of its
 * background action, to clicks in a headless window. AddMachineUi plays the page: each frame moves
 * a finished action's outcome into the draft, draws the body and then acts on the flags the body
 * returned. The ticket comes from a coroutine that advances only when a test runs the io_context,
 * so a test can look at the dialog while the action is pending. After that run one more frame must
 * be drawn before the draft holds the result.
 */
#include "quorvel/desktop/machines/add_machine_dialog.h"

#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "../dialogs/dialog_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::add_machine_dialog_test {
namespace {

namespace asio = boost::asio;
using dialogs_test::DialogUi;

// The expected commands below spell this text out again, so a change here must be made there too.
constexpr std::string_view TICKET = "qvjmfrggzdfmztwq2lk";

// Every line drawn, one after the other with a blank between them, so that a text that wraps
// is found whole.
bool shows_wrapped(const DialogUi& ui, std::string_view text) {
  std::string all;
  for (const testing::DrawnText& drawn : ui.ui.texts()) {
    all += drawn.text;
    // The blank replaces the one at which the text wrapped; a command broken inside a word would
    // not be found.
    all += ' ';
  }
  return all.find(text) != std::string::npos;
}

TEST(AddMachineCommands, EachSystemGetsItsCommandWithTheTicketAndTheDownloadBase) {
  const std::array<JoinCommand, 3> commands =
      join_commands(TICKET, "https://get.example.net/latest");
  // The order counts as well as the text: the dialog test below pairs the copy button at index i
  // with the command at index i.
  const std::array<JoinCommand, 3> expected = {
      JoinCommand{"Linux or macOS, with Quorvel installed",
                  "quorveld join qvjmfrggzdfmztwq2lk && quorveld service install"},
      JoinCommand{"Linux or macOS, without it",
                  "curl -fsSL https://get.example.net/latest/install.sh | sudo sh -s -- --join "
                  "qvjmfrggzdfmztwq2lk"},
      JoinCommand{"Windows, in an administrator PowerShell",
                  "& ([scriptblock]::Create((irm https://get.example.net/latest/install.ps1))) "
                  "-Join qvjmfrggzdfmztwq2lk"},
  };
  EXPECT_EQ(commands, expected);
}

// Builds an action whose slot already holds its outcome and which has no coroutine behind it, so
// the io_context need not run. The executor does not own the context, so io must outlive the
// returned task.
StartedAction idle_action(asio::io_context& io, ActionSlot::Outcome outcome) {
  StartedAction started{std::make_shared<ActionSlot>(),
                        ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
  started.slot->set(std::move(outcome));
  return started;
}

TEST(AddMachineOutcome, AnEndedActionLeavesItsTicketOrItsFailureAndFreesTheSlot) {
  asio::io_context io;
  struct Case {
    const char* what;
    ActionSlot::Outcome outcome;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
    bool still_running;
  };
  // The draft starts with both an old ticket and an old failure, so each case shows which of the
  // two is replaced and which stays. Done{"qvjnew"} changes the ticket but keeps the earlier
  // failure; that one is cleared when a new attempt starts, not when an action ends.
  const Case cases[] = {
      {"running: nothing changes", ActionSlot::Running{}, "qvjold", "an earlier failure", true},
      {"done: the new ticket replaces the old", ActionSlot::Done{"qvjnew"}, "qvjnew",
       "an earlier failure", false},
      {"failed: the new failure replaces the old", ActionSlot::Failed{"no route to the server"},
       "qvjold", "no route to the server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddMachineDraft draft{.ticket = "qvjold", .error = "an earlier failure"};
    draft.task = idle_action(io, c.outcome);
    take_add_machine_outcome(draft);
    EXPECT_EQ(draft.ticket, c.ticket);
    EXPECT_EQ(draft.error, c.error);
    EXPECT_EQ(draft.task.has_value(), c.still_running);
  }
  // A draft without an action is normal input, since frame() calls the function whether or not one
  // was started.
  AddMachineDraft none;
  take_add_machine_outcome(none);
  EXPECT_FALSE(none.ticket);
  EXPECT_FALSE(none.error);
}

// The result is taken by value so that it lives in the coroutine's frame: the body runs after the
// caller's temporary is gone, and a reference would dangle.
asio::awaitable<base::Result<std::string>> answer(base::Result<std::string> result) {
  co_return result;
}

// The Machines page's part: the outcome taken before the body, the flags acted on after it.
struct AddMachineUi {
  // The context is declared first because the runner is built from its executor, and because it
  // must be destroyed after the draft, which may still hold a task.
  asio::io_context io;
  ActionRunner runner{io.get_executor(), {}};
  std::optional<AddMachineDraft> draft = AddMachineDraft{};
  std::optional<kit::CreateTicket> create;
  // What the body asked, over every frame so far.
  AddMachineAsked seen;
  std::optional<DialogUi> ui;

  explicit AddMachineUi(std::optional<kit::CreateTicket> creation) : create(std::move(creation)) {
    // Constructing the DialogUi already draws, so it happens in the body, once the other members
    // exist. The callback keeps this, so the page must stay where it is.
    ui.emplace([this] { frame(); });
  }
  void frame() {
    // The frames go on after the dialog has closed, for one click takes several of them.
    if (!draft) {
      return;
    }
    take_add_machine_outcome(*draft);
    const AddMachineAsked asked = show_add_machine_dialog(*draft, runner, create);
    // The flags are joined with "or" because the frame after the one that reported a click would
    // otherwise overwrite it with false.
    seen.close = seen.close || asked.close;
    seen.add_this_computer = seen.add_this_computer || asked.add_this_computer;
    seen.add_by_id = seen.add_by_id || asked.add_by_id;
    // The draft may go only now: the body works on it while drawing, and the flags have been
    // copied out.
    if (asked.close) {
      draft.reset();
    }
  }
  // The 28 × 28 copy buttons, in drawing order.
  std::vector<kit::ClickableControl> copy_buttons() const {
    std::vector<kit::ClickableControl> found;
    for (const kit::ClickableControl& control : kit::clickable_controls()) {
      // Size alone tells these buttons from the other controls, so another control of 28 × 28 in
      // the dialog would upset the count of three.
      if (control.max.x - control.min.x == 28 && control.max.y - control.min.y == 28) {
        found.push_back(control);
      }
    }
    return found;
  }
  // The move, the press and the release each get a frame, so that the button is hovered before it
  // is pressed and pressed before it is released.
  void click_at(ImVec2 at) {
    ui->ui.move_mouse(at);
    ui->frame();
    ui->ui.press_mouse(true);
    ui->frame();
    ui->ui.press_mouse(false);
    ui->frame();
  }
};

TEST(AddMachineDialog, ATicketMadeWithTheChoiceOfReuseTurnsTheOfferIntoCommandsThatCopyWhole) {
  std::vector<bool> asked;
  AddMachineUi page([&](bool reusable) {
    asked.push_back(reusable);
    return answer(std::string(TICKET));
  });
  DialogUi& ui = *page.ui;
  EXPECT_TRUE(ui.shows("Add a machine"));
  EXPECT_NEAR(ui.dialog_width(), 560, 1);
  for (const char* offered :
       {"This computer", "Reach it from your other devices.",
        "For another machine, create a ticket that lets it join. It expires in 24 hours.",
        "Use the same ticket for several machines", "Create ticket", "Add one by ID instead"}) {
    EXPECT_TRUE(shows_wrapped(ui, offered)) << offered;
  }
  ui.click("Use the same ticket for several machines");
  ASSERT_TRUE(page.draft->reusable);
  ui.click("Create ticket");
  EXPECT_EQ(asked, std::vector<bool>{true});
  ASSERT_TRUE(page.draft->task);
  // While it runs: "Create ticket" takes no click, the choice may change, the action keeps its
  // value.
  ui.click("Create ticket");
  ui.click("Use the same ticket for several machines");
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(page.draft->reusable);

  // Nothing has run the coroutine until now, which is why the task was still there. The run fills
  // the slot, and the next frame takes the ticket into the draft before it draws the body.
  page.io.run();
  ui.frame();
  ui.frame();
  ASSERT_EQ(page.draft->ticket, std::string(TICKET));
  for (const char* gone : {"This computer", "Create ticket", "Add one by ID instead",
                           "Use the same ticket for several machines"}) {
    EXPECT_FALSE(ui.shows(gone)) << gone;
  }
  EXPECT_TRUE(shows_wrapped(ui, "With the app on it: sign in there and choose"));
  EXPECT_TRUE(shows_wrapped(ui, "Without the app, run one of these on it."));
  // Built from the same download base as the dialog's own commands, so the test does not depend on
  // what that base is.
  const std::array<JoinCommand, 3> commands = join_commands(TICKET, download_base());
  for (const JoinCommand& command : commands) {
    EXPECT_EQ(ui.colour_of(std::string(command.caption)), kit::MUTED) << command.caption;
    EXPECT_TRUE(shows_wrapped(ui, command.command)) << command.command;
  }
  // These positions from one frame serve all three clicks, so copying must not move the buttons.
  const std::vector<kit::ClickableControl> copies = page.copy_buttons();
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(commands[i].caption);
    page.click_at(
        ImVec2((copies[i].min.x + copies[i].max.x) / 2, (copies[i].min.y + copies[i].max.y) / 2));
    // The clipboard is read through ImGui's current context, so this window's context has to be
    // made current first.
    ImGui::SetCurrentContext(ui.ui.context());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), commands[i].command);
  }
  EXPECT_EQ(page.seen, AddMachineAsked{});
  ui.click("Done");
  EXPECT_EQ(page.seen, AddMachineAsked{.close = true});
  EXPECT_FALSE(page.draft);
}

TEST(AddMachineDialog, AFailureShowsInTheRedNoteAndTheNextAttemptClearsIt) {
  int attempts = 0;
  AddMachineUi page([&](bool) {
    ++attempts;
    return attempts == 1 ? answer(base::Error("the control plane did not answer"))
                         : answer(std::string(TICKET));
  });
  DialogUi& ui = *page.ui;
  ui.click("Create ticket");
  page.io.run();
  // A run that ends for lack of work leaves the context stopped; without the restart the second
  // run would return at once and the ticket would not arrive.
  page.io.restart();
  ui.frame();
  ui.frame();
  EXPECT_EQ(ui.colour_of("the control plane did not answer"), kit::RED);
  EXPECT_TRUE(ui.shows("Create ticket"));
  ui.click("Create ticket");
  EXPECT_EQ(attempts, 2);
  // The old failure goes when the attempt starts, before its result is known: the context has not
  // run again yet.
  EXPECT_FALSE(page.draft->error);
  ui.frame();
  EXPECT_FALSE(ui.shows("the control plane did not answer"));
  page.io.run();
  ui.frame();
  EXPECT_EQ(page.draft->ticket, std::string(TICKET));
}

TEST(AddMachineDialog, WithoutANetworkSessionCreateTicketSaysTheControlPlaneIsNotKnownYet) {
  AddMachineUi page(std::nullopt);
  DialogUi& ui = *page.ui;
  ui.click("Create ticket");
  ui.frame();
  // Without a creation function no action is started, so the message is there without a run of the
  // context.
  EXPECT_FALSE(page.draft->task);
  EXPECT_EQ(ui.colour_of("the control plane is not known yet; try again in a moment"), kit::RED);
  EXPECT_TRUE(ui.shows("Create ticket"));
}

TEST(AddMachineDialog, EachWayOutAsksForItsOwnFlagsAndClosesTheDialog) {
  struct Case {
    const char* what;
    std::function<void(AddMachineUi&)> act;
    AddMachineAsked asked;
  };
  const Case cases[] = {
      {"This computer", [](AddMachineUi& page) { page.ui->click("This computer"); },
       AddMachineAsked{.close = true, .add_this_computer = true}},
      {"Add one by ID instead", [](AddMachineUi& page) { page.ui->click("Add one by ID instead"); },
       AddMachineAsked{.close = true, .add_by_id = true}},
      {"Escape", [](AddMachineUi& page) { page.ui->key(ImGuiKey_Escape); },
       AddMachineAsked{.close = true}},
      {"a click beside the dialog", [](AddMachineUi& page) { page.ui->click_beside(); },
       AddMachineAsked{.close = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a page of its own because the way out drops the draft. None of them makes a
    // ticket, so no creation function is passed.
    AddMachineUi page(std::nullopt);
    c.act(page);
    EXPECT_EQ(page.seen, c.asked);
    EXPECT_FALSE(page.draft);
  }
}

} // namespace
} // namespace quorvel::desktop::add_machine_dialog_test

/*
 * Checks the dialogs that turn on signed rules, take or show a recovery code, and add a network
 * behind a machine. Where a dialog starts work, it builds a task and passes it to an action
 * supplied by the test, which records the task and returns a coroutine that does nothing. No test
 * runs the io_context, so a task counts as running until the test itself puts a result into its
 * slot. That makes the states before, during and after a task reachable one frame at a time.
 */
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/rules/recovery_code.h"

#include "quorvel/proto/network_text.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <numeric>
#include <vector>

namespace quorvel::desktop::dialogs_test {
namespace {

// Only the first byte is set, which is enough to tell the IDs in these tests apart: 3 is the
// machine and 9 is this device.
crypto::EndpointId endpoint(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

// The state keeps only an executor of io, so io has to outlive it. The tests therefore declare io
// first.
AppState app_on(boost::asio::io_context& io) {
  return AppState{.runtime = io.get_executor(),
                  .repaint = [] {},
                  .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
}

// Stands for the page's work. What matters to the tests is that the action was called and with
// which task, not what the coroutine returns.
boost::asio::awaitable<base::Result<void>> nothing_yet() {
  co_return base::ok();
}

// The slot can be empty, hold an error text or hold a request. It starts with an error, so the
// test shows that "Go on" replaces the old content instead of waiting for an empty slot.
TEST(SignedRulesDialogs, GoOnAsksToTurnSignedRulesOnInPlaceOfAnOldErrorAndCancelIsSetEachFrame) {
  TrustOnDialog dialog;
  WhoDecidesSlot slot = std::string("the server did not answer");
  bool open = true;
  DialogUi ui([&] { open = show_trust_on_dialog(dialog, slot, [] {}); });
  EXPECT_TRUE(ui.shows("Turn on signed rules?"));
  EXPECT_NEAR(ui.dialog_width(), 480, 1);
  ui.click("Go on");
  EXPECT_EQ(slot, WhoDecidesSlot(TurnOnSignedRules{}));
  EXPECT_FALSE(dialog.cancel);
  ui.click("Cancel");
  EXPECT_TRUE(dialog.cancel);
  ui.frame();
  EXPECT_FALSE(dialog.cancel) << "cancel says whether Cancel was clicked in this frame";
  // Emptied first, so that the last check can tell whether closing by a click beside the dialog
  // writes a request.
  slot.reset();
  ui.click_beside([&] { EXPECT_FALSE(open); });
  EXPECT_FALSE(dialog.cancel);
  EXPECT_FALSE(slot);
}

// Both dialogs that run a task with the typed code, each with the page's task.
TEST(SignedRulesDialogs, TheCodeTaskStartsOnGoOnOrEnterInTheFieldAndOnlyOnceWhileItRuns) {
  using Show = bool (*)(RecoveryCodeDialog&, AppState&, const RecoveryCodeAction&,
                        const std::function<void()>&);
  // The two dialogs share one signature, so a function pointer in the table lets them run through
  // the same steps, once by click and once by Enter.
  struct Case {
    Show show;
    const char* title;
    bool by_enter;
  };
  const Case cases[] = {
      {show_trust_upgrade_dialog, "Make the recovery code post-quantum", false},
      {show_trust_upgrade_dialog, "Make the recovery code post-quantum", true},
      {show_trust_recover_dialog, "Come back with the recovery code", false},
      {show_trust_recover_dialog, "Come back with the recovery code", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.title << (c.by_enter ? " by Enter" : " by Go on"));
    boost::asio::io_context io;
    AppState app = app_on(io);
    std::vector<RecoveryCodeTask> started;
    const RecoveryCodeAction action = [&](RecoveryCodeTask task) {
      // The task is moved into the list, so each entry is one start and the size of the list
      // counts the starts.
      started.push_back(std::move(task));
      return nothing_yet();
    };
    RecoveryCodeDialog dialog;
    dialog.typed = "ABCD-EFGH";
    dialog.value[0] = 7;
    // An error left from an earlier try. Starting the task has to clear it, which is checked
    // below.
    dialog.error = "the code was not right";
    DialogUi ui([&] { c.show(dialog, app, action, [] {}); });
    EXPECT_TRUE(ui.shows(c.title));
    EXPECT_NEAR(ui.dialog_width(), 480, 1);
    EXPECT_TRUE(started.empty());
    if (c.by_enter) {
      // The drawn body is empty, so no real field can report Enter. The test sets the flag that
      // the field's owner would set.
      dialog.entered = true;
      ui.frame();
    } else {
      ui.click("Go on");
    }
    ASSERT_EQ(started.size(), 1u);
    // The task carries its own copy of what was typed, the parsed value and the node, so it can be
    // checked apart from the dialog.
    EXPECT_EQ(started[0].code, "ABCD-EFGH");
    EXPECT_EQ(started[0].node, app.node);
    EXPECT_EQ(started[0].value[0], 7);
    EXPECT_FALSE(dialog.error);
    ASSERT_TRUE(dialog.task);

    // While it runs the spinner stands in place of "Go on" and Enter starts nothing.
    ui.frame();
    EXPECT_FALSE(ui.shows("Go on"));
    EXPECT_TRUE(ui.shows("Cancel"));
    // Raised again while the task runs. Two frames follow, so a start delayed by one frame would
    // be counted as well.
    dialog.entered = true;
    ui.frame();
    ui.frame();
    EXPECT_EQ(started.size(), 1u);

    // Once it has ended the person may start again.
    dialog.task->slot->set(ActionSlot::Failed{"the code was not right"});
    ui.frame();
    EXPECT_TRUE(ui.shows("Go on"));
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
    EXPECT_EQ(started.size(), 1u);
  }
}

TEST(SignedRulesDialogs, TheTypedGroupsAreCheckedAndAWrongAnswerSaysSoAndGivesTheFieldTheFocus) {
  std::array<std::uint8_t, mesh::RECOVERY_CODE_BYTES> bytes{};
  // Counting up from 40 gives bytes that all differ, so the groups taken from the code can be told
  // apart when their order is swapped.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{40});
  const std::string code = mesh::format_recovery_code(bytes);
  // The shown groups, without the separators between them.
  std::vector<std::string> groups;
  // Splits at each space or hyphen. For "AB-CD" the first round finds the hyphen at 2, stores "AB"
  // and goes on at 3; the second finds none, stores "CD" and ends the loop by setting i to the
  // size.
  for (std::size_t i = 0; i < code.size();) {
    const std::size_t end = code.find_first_of(" -", i);
    groups.push_back(code.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? code.size() : end + 1;
  }
  ASSERT_EQ(groups.size(), 8u);
  // The dialog counts groups from zero, so its groups 2 and 5 are the third and sixth that a
  // person sees.
  const std::string& third = groups[2];
  const std::string& sixth = groups[5];
  auto lower = [](std::string text) {
    for (char& c : text) {
      // tolower needs a value that fits an unsigned char, or EOF. A plain char may be negative,
      // hence the inner cast.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  };
  struct Case {
    std::string typed;
    bool by_enter;
    bool matches;
  };
  // Separators may be missing, added or moved, and small letters count like capitals. Order and
  // completeness do matter: the groups swapped, or the third one alone, are wrong.
  const Case cases[] = {
      {third + sixth, false, true},
      {third + " " + sixth, true, true},
      {third.substr(0, 2) + "-" + third.substr(2) + " -" + sixth.substr(0, 1) + " " +
           sixth.substr(1),
       false, true},
      {lower(third) + lower(sixth), true, true},
      {sixth + third, false, false},
      {third, true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Both the error and the focus flag start out set, so each row shows a change: either answer
    // replaces "earlier", and only a wrong one clears field_focused.
    WriteDownCodeDialog dialog{.code = code,
                               .groups = {2, 5},
                               .typed = c.typed,
                               .error = "earlier",
                               .field_focused = true};
    DialogUi ui([&] { show_write_down_code_dialog(dialog, [] {}); });
    EXPECT_TRUE(ui.shows("Write down your recovery code"));
    EXPECT_NEAR(ui.dialog_width(), 500, 1);
    if (c.by_enter) {
      dialog.entered = true;
      ui.frame();
    } else {
      ui.click("I wrote it down");
    }
    EXPECT_EQ(dialog.matches, c.matches);
    EXPECT_EQ(dialog.field_focused, c.matches);
    EXPECT_EQ(dialog.error,
              c.matches ? std::nullopt
                        : std::optional<std::string>("That is not what the code has there."));
    // The verdict is already in the dialog's state; one more frame is drawn so that the screen
    // shows it too.
    ui.frame();
    EXPECT_EQ(ui.shows("That is not what the code has there."), !c.matches);
    EXPECT_FALSE(ui.shows("earlier"));
  }
}

// The reason for the code decides the name of the second button. Its warning and its flag, second,
// are the same for all four reasons.
TEST(SignedRulesDialogs, LaterOnlyForAFirstCodeWithItsWarningAndOnlyASpinnerWhileBusy) {
  struct Case {
    RecoveryCodeReason reason;
    const char* second;
  };
  const Case cases[] = {
      {RecoveryCodeReason::FirstCode, "Later"},
      {RecoveryCodeReason::Replacement, "Cancel"},
      {RecoveryCodeReason::ForSignedRules, "Cancel"},
      {RecoveryCodeReason::AfterRecovery, "Cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    WriteDownCodeDialog dialog{.reason = c.reason, .code = "ABCD"};
    DialogUi ui([&] { show_write_down_code_dialog(dialog, [] {}); });
    EXPECT_EQ(ui.shows("Later"), c.reason == RecoveryCodeReason::FirstCode);
    ui.hover(c.second);
    EXPECT_TRUE(ui.shows("Without a code, a network whose admins\u2019 devices are all lost "
                         "cannot be changed any more."));
    ui.click(c.second);
    EXPECT_TRUE(dialog.second);
    ui.frame();
    EXPECT_FALSE(dialog.second);

    // Enter is raised together with busy. Were it still handled, the typed text would be checked
    // and would leave either matches or an error behind.
    dialog.busy = true;
    dialog.entered = true;
    ui.frame();
    EXPECT_FALSE(ui.shows("I wrote it down"));
    EXPECT_FALSE(ui.shows(c.second));
    EXPECT_TRUE(ui.ui.bounds_of(kit::ACCENT)) << "the spinner";
    EXPECT_FALSE(dialog.matches);
    EXPECT_FALSE(dialog.error);
  }
}

struct AddNetworkCase {
  const char* what;
  const char* typed;
  std::optional<std::string> forbidden;
  bool own_id_known;
  const char* system;
  // Whether "Add this network" takes the click.
  bool enabled;
  // Whether the click reaches the action. This is narrower than enabled: when this device's ID is
  // unknown the button takes the click, but the dialog answers with an error instead of a task.
  bool starts;
  bool windows;
  // The dialog's error after a click that was taken. For a greyed button it is not compared, since
  // the earlier error must then stay.
  std::optional<std::string> error;
};

TEST(SignedRulesDialogs, AddThisNetworkStartsThePagesTaskOnlyWhenItCanAndSaysWhyNot) {
  const AddNetworkCase cases[] = {
      {"a Windows machine", "10.1.0.0/16", std::nullopt, true, "windows", true, true, true,
       std::nullopt},
      {"only exactly windows counts", "10.1.0.0/16", std::nullopt, true, "Windows", true, true,
       false, std::nullopt},
      {"a Linux machine", "10.1.0.0/16", std::nullopt, true, "linux", true, true, false,
       std::nullopt},
      {"an offline machine", "10.1.0.0/16", "The machine is offline.", true, "linux", false, false,
       false, std::nullopt},
      {"not a network", "10.1.0.0/33", std::nullopt, true, "linux", false, false, false,
       std::nullopt},
      {"this device's ID not known yet", "10.1.0.0/16", std::nullopt, false, "linux", true, false,
       false, "this device's ID is not known yet; try again in a moment"},
  };
  for (const AddNetworkCase& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    AppState app = app_on(io);
    // Without this the session has no device, and so no ID of its own to put into the task.
    if (c.own_id_known) {
      app.session.this_device = proto::Device{.id = endpoint(9)};
    }
    std::vector<AddNetworkTask> started;
    const AddNetworkAction action = [&](AddNetworkTask task) {
      started.push_back(std::move(task));
      return nothing_yet();
    };
    AddNetworkDialog dialog{.machine = {"office", endpoint(3), c.system},
                            .network = proto::parse_network_text(c.typed),
                            .forbidden = c.forbidden,
                            .admins_use_all = true};
    dialog.error = "earlier";
    DialogUi ui([&] { show_add_network_dialog(dialog, true, app, action, [] {}); });
    EXPECT_TRUE(ui.shows("A network behind office"));
    EXPECT_NEAR(ui.dialog_width(), 460, 1);
    ui.click("Add this network");
    if (!c.enabled) {
      EXPECT_EQ(dialog.error, "earlier") << "a greyed button takes no click";
    } else {
      EXPECT_EQ(dialog.error, c.error);
      ui.frame();
      if (c.error) {
        EXPECT_EQ(ui.colour_of(*c.error), kit::RED) << "in the error box";
      }
    }
    // An assertion, because the lines below read the first entry and the network itself.
    ASSERT_EQ(started.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(started[0].own_id, endpoint(9));
      EXPECT_EQ(started[0].machine_name, "office");
      EXPECT_EQ(started[0].machine, endpoint(3));
      EXPECT_EQ(started[0].network, *dialog.network);
      EXPECT_EQ(started[0].windows, c.windows);
      EXPECT_TRUE(started[0].admins_use_all);
      // While it runs a spinner stands in place of "Cancel" and the button is greyed.
      ui.frame();
      EXPECT_FALSE(ui.shows("Cancel"));
      ui.click("Add this network");
      EXPECT_EQ(started.size(), 1u);
      // Ends the task by hand. The frame after it brings "Cancel" back in place of the spinner.
      dialog.task->slot->set(ActionSlot::Done{});
      ui.frame();
      EXPECT_TRUE(ui.shows("Cancel"));
    }
  }
}

// With signed rules off, the same dialog offers a way to the tab where they are decided, and no
// "Add this network". That is why it can be given an empty action here.
TEST(SignedRulesDialogs, WithoutSignedRulesEitherButtonEndsTheDialogAndOnlyOneLeadsToWhoDecides) {
  for (const char* button : {"Go to Who decides", "Cancel", ""}) {
    SCOPED_TRACE(button);
    boost::asio::io_context io;
    AppState app = app_on(io);
    AddNetworkDialog dialog{.machine = {"office", endpoint(3), "linux"}};
    DialogUi ui([&] { show_add_network_dialog(dialog, false, app, {}, [] {}); });
    EXPECT_FALSE(ui.shows("Add this network"));
    // Without a label nothing is clicked, and the dialog must then stay open and send no command.
    if (*button != '\0') {
      ui.click(button);
    }
    EXPECT_EQ(dialog.open, *button == '\0');
    // Compared through string_view, because == on two char pointers would compare addresses and
    // not the text.
    const bool to_who_decides = std::string_view(button) == "Go to Who decides";
    // The whole list is compared, so a second command, or one sent by "Cancel", fails too.
    EXPECT_EQ(app.commands, to_who_decides
                                ? AppCommands{command::ShowNetworkTab{NetworkTab::WhoDecides}}
                                : AppCommands{});
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test

/*
 * Drives the trust dialogs frame by frame in a test window and checks what they show, which change
 * they start and how they take its outcome. A TrustUi owns the window, the io_context and the
 * Changes record. A click makes a dialog call one of the fake changes, which notes the call at
 * once and returns a coroutine; that coroutine moves on when a test polls io, and the dialog takes
 * the result in a frame drawn after that. So the tests keep the order click, poll, frame, and set
 * failure or wait before the click.
 */
#include "quorvel/desktop/who_decides/trust_dialogs.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/rules/recovery_code.h"

#include "../dialogs/dialog_ui.h"
#include "wrapped_texts.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <imgui_internal.h>

#include <numeric>
#include <set>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using dialogs_test::DialogUi;

// What the dialogs' changes were given, and how they end: at once with `failure` (none: done),
// or only after an hour, so that they still run when the test looks.
struct Changes {
  // One call as the dialog made it. The purpose is set for "write" alone; the two other changes
  // are given just a code.
  struct Call {
    std::string what;
    std::string code;
    std::optional<CodePurpose> purpose;
  };
  // Filled as soon as a change is called, so a test can look here before it polls io.
  std::vector<Call> calls;
  // Read once the coroutine is past its wait, not at the moment the change is called.
  std::optional<std::string> failure;
  bool wait = false;
  // Set when a change ran to its end.
  int ended = 0;
};

// The coroutine keeps just the pointer, so the record has to exist whenever io runs a change. An
// asio awaitable starts lazily: nothing in this body happens until it is spawned and io is polled.
asio::awaitable<base::Result<void>> fake_change(Changes* changes) {
  if (changes->wait) {
    // The timer sits on the executor that runs this coroutine, so io.poll() returns with the wait
    // still pending instead of blocking for the hour.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Refused changes count as well. A wait that still runs does not get here, and neither does a
  // cancelled one, since use_awaitable turns the cancellation into an exception.
  ++changes->ended;
  if (changes->failure) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, *changes->failure);
  }
  co_return base::ok();
}

// The lambdas are plain functions that record the call and hand back the coroutine of
// fake_change(). Were they coroutines themselves, their captures would be gone with the
// TrustChanges of that frame while the change still ran. They hold a reference, so `changes` has
// to outlive the result.
TrustChanges changes_into(Changes& changes) {
  return TrustChanges{
      .write_code =
          [&changes](std::string code, CodePurpose purpose) {
            changes.calls.push_back({"write", std::move(code), std::move(purpose)});
            return fake_change(&changes);
          },
      .make_post_quantum =
          [&changes](std::string code) {
            changes.calls.push_back({"post-quantum", std::move(code), std::nullopt});
            return fake_change(&changes);
          },
      .check_code =
          [&changes](std::string code) {
            changes.calls.push_back({"check", std::move(code), std::nullopt});
            return fake_change(&changes);
          },
  };
}

// Bytes that count up from `first`: code_of(50) is made of 50, 51, 52 and so on. The same argument
// gives the same code, and counting bytes keep neighbouring groups different, which the test that
// swaps two groups needs.
std::string code_of(std::uint8_t first) {
  std::array<std::uint8_t, mesh::RECOVERY_CODE_BYTES> bytes{};
  std::iota(bytes.begin(), bytes.end(), first);
  return mesh::format_recovery_code(bytes);
}

// Group `n` (from 0) of a shown code.
std::string group(const std::string& code, std::size_t n) {
  // A group and its separator take five characters, so group 4 is characters 20 to 23 and the
  // separator after it is character 24.
  return code.substr(n * 5, 4);
}

std::string lower(std::string text) {
  for (char& c : text) {
    // std::tolower is undefined for a negative char, hence the step through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// `n` becomes the first byte of the id and the other bytes stay zero, so two devices of one list
// need different values of `n`.
proto::Device device(std::uint8_t n, std::string name, proto::DeviceKind kind,
                     proto::MemberRole role, proto::DeviceStatus status,
                     std::optional<std::string> user) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  proto::Device d;
  d.id = crypto::EndpointId(bytes);
  d.name = std::move(name);
  d.kind = kind;
  d.role = role;
  d.status = status;
  d.user = std::move(user);
  return d;
}

// The order of the members matters: app takes the executor of io while it is built, so io comes
// first and is destroyed last. ui is destroyed before everything that its frame callback reads.
struct TrustUi {
  asio::io_context io;
  AppState app{.runtime = io.get_executor(),
               .repaint = [] {},
               .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  Changes changes;
  bool control_known = true;
  TrustDialog slot;
  std::unique_ptr<DialogUi> ui;

  TrustUi() { app.session.phase.value = SessionPhase::Connected{}; }
  // Call this after the test has filled the slot and the session, as the tests read the window
  // straight afterwards. The callback captures `this`, so a TrustUi must stay where it is. It
  // builds a new TrustFrame for each frame, which is why control_known is looked at again every
  // time.
  void start() {
    ui = std::make_unique<DialogUi>([this] {
      show_trust_dialogs(slot, TrustFrame{app, control_known ? std::optional(changes_into(changes))
                                                             : std::nullopt});
    });
  }
  bool shows(const std::string& text) const {
    return who_decides_test::shows_wrapped(ui->ui, text);
  }
  std::optional<kit::Colour> colour_of(const std::string& text) const {
    return who_decides_test::wrapped_colour(ui->ui, text);
  }
  // Null when no dialog is open and also when the open one is of another kind, so a test can tell
  // which step it has reached. The pointer is good until the slot is emptied or given another
  // dialog.
  template <class T> T* open() {
    if (!slot) {
      return nullptr;
    }
    auto* held = std::get_if<std::unique_ptr<T>>(&*slot);
    return held ? held->get() : nullptr;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : app.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  // What the person typed back into the field. The field that took the focus edits a copy of
  // its own, which it lets go of first.
  void type_back(const std::string& text) {
    // A person takes a few frames to type: the field has taken the focus it asked for by then.
    for (int frame = 0; frame < 8; ++frame) {
      ui->frame();
    }
    // This has to come before the assignment: an input field that has the focus goes by its own
    // buffer and would put its old text back over `typed`. Both lines need an open CodeTrust
    // dialog.
    kit::forget_field_text(open<CodeTrust>()->field);
    open<CodeTrust>()->dialog.typed = text;
  }
};

TEST(RecoveryPositions, AreTwoDifferentGroupsInAscendingOrderForAnyTwoBytes) {
  struct Case {
    std::uint8_t a;
    std::uint8_t b;
    // Counted from 0, while the caption in the dialog counts from 1.
    std::array<std::size_t, 2> groups;
  };
  const Case cases[] = {
      // 5 mod 8 = 5 and (5 + 6 + 1) mod 8 = 4: the caption asks for groups 5 and 6.
      {5, 6, {4, 5}}, {0, 0, {0, 1}}, {7, 6, {6, 7}}, {255, 255, {3, 7}}, {2, 2, {2, 5}},
  };
  // The case of 255 twice shows that the second byte is reduced as well: 255 mod 8 is 7, 255 mod 7
  // is 3, and (7 + 3 + 1) mod 8 is 3, which sorted gives 3 and 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.a} << ", " << int{c.b});
    EXPECT_EQ(recovery_positions(c.a, c.b), c.groups);
  }
  // There are just 65,536 pairs, so they are all tried. ASSERT stops at the first bad pair instead
  // of printing thousands of failures.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto groups =
          recovery_positions(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
      ASSERT_LT(groups[0], groups[1]) << a << ", " << b;
      ASSERT_LT(groups[1], 8u);
    }
  }
}

TEST(TrustDialogs, TurningOnListsTheActiveAdminPeopleThenGoOnOpensTheCodeToWriteDown) {
  TrustUi t;
  // A device is listed when it is a client, an admin and active at once. Each one left out misses
  // one of these: build-box is an agent, bob-phone is pending, cat-desk is a plain member and
  // old-desk is expired. spare-desk has no user and is still listed, by its name alone.
  t.app.session.devices = SharedList<proto::Device>(std::vector<proto::Device>{
      device(1, "ann-laptop", proto::DeviceKind::Client, proto::MemberRole::Admin,
             proto::DeviceStatus::Active, "ann@example.com"),
      device(2, "build-box", proto::DeviceKind::Agent, proto::MemberRole::Admin,
             proto::DeviceStatus::Active, std::nullopt),
      device(3, "bob-phone", proto::DeviceKind::Client, proto::MemberRole::Admin,
             proto::DeviceStatus::Pending, "bob@example.com"),
      device(4, "cat-desk", proto::DeviceKind::Client, proto::MemberRole::Member,
             proto::DeviceStatus::Active, "cat@example.com"),
      device(5, "spare-desk", proto::DeviceKind::Client, proto::MemberRole::Admin,
             proto::DeviceStatus::Active, std::nullopt),
      device(6, "old-desk", proto::DeviceKind::Client, proto::MemberRole::Admin,
             proto::DeviceStatus::Expired, std::nullopt),
  });
  open_turn_on_dialog(t.slot);
  t.start();
  EXPECT_TRUE(t.shows("Turn on signed rules?"));
  EXPECT_NEAR(t.ui->dialog_width(), 480, 1);
  EXPECT_EQ(t.colour_of("ann-laptop \u00b7 ann@example.com"), kit::ACCENT);
  EXPECT_TRUE(t.shows("spare-desk"));
  for (const char* left_out : {"build-box", "bob-phone", "cat-desk", "old-desk"}) {
    EXPECT_FALSE(t.shows(left_out)) << left_out;
  }
  EXPECT_EQ(t.colour_of("This cannot be turned off again."), kit::AMBER);
  t.ui->click("Go on");
  // The click has already put the next dialog into the same slot, in place of the turn-on dialog.
  CodeTrust* code = t.open<CodeTrust>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->purpose, CodePurpose{CodePurpose::TurnOn{}});
  // Eight groups of four characters and seven separators: 32 + 7 = 39.
  EXPECT_EQ(code->dialog.code.size(), 39u);
  // The new dialog came into the slot during a frame, so it needs further frames before its texts
  // can be found.
  t.ui->frame();
  t.ui->frame();
  EXPECT_TRUE(t.shows("Write down your recovery code"));
  EXPECT_TRUE(t.shows("It brings your network back when all admins\u2019 devices are lost. Signed "
                      "rules start once you wrote it down."));
  EXPECT_TRUE(t.changes.calls.empty()) << "nothing changes before the code is typed back";

  // Cancel on the turn-on dialog changes nothing.
  open_turn_on_dialog(t.slot);
  t.ui->frame();
  t.ui->frame();
  t.ui->click("Cancel");
  EXPECT_FALSE(t.slot);
}

// Each purpose: the line, the second button, what the change gets and the toast of its success,
// which closes the dialog in the frame that takes the outcome.
TEST(TrustDialogs, TheCodeTypedBackStartsTheChangeOfItsPurposeAndItsSuccessToastsAndCloses) {
  struct Case {
    CodePurpose purpose;
    const char* line;
    // Just the first code can be put off, so its button says "Later"; the other purposes say
    // "Cancel".
    const char* second;
    const char* toast;
  };
  const Case cases[] = {
      {{CodePurpose::First{}},
       "It brings your network back when all admins\u2019 devices are lost.",
       "Later",
       "The recovery code works now"},
      {{CodePurpose::Replace{}},
       "It brings your network back when all admins\u2019 devices are lost. The one before stops "
       "working.",
       "Cancel",
       "The recovery code works now"},
      {{CodePurpose::TurnOn{}},
       "It brings your network back when all admins\u2019 devices are lost. Signed rules start "
       "once you wrote it down.",
       "Cancel",
       "The rules of your network are signed now"},
      {{CodePurpose::AfterRecovery{"OLDC-ODEA"}},
       "The code you typed only works once. This one is for the next time.",
       "Cancel",
       "This computer is the admin\u2019s device of your network now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    // A new window for each case, so that the calls and toasts counted below start from none.
    TrustUi t;
    const std::string code = code_of(50);
    // The code and the two bytes are given here to make the outcome predictable. Bytes 5 and 6
    // choose the groups 4 and 5 counted from 0, which the caption calls 5 and 6.
    open_recovery_code_dialog(t.slot, c.purpose, code, 5, 6);
    t.start();
    EXPECT_TRUE(t.shows("Write down your recovery code"));
    EXPECT_NEAR(t.ui->dialog_width(), 500, 1);
    EXPECT_TRUE(t.shows(c.line));
    EXPECT_TRUE(t.shows(code));
    EXPECT_TRUE(t.shows("Type groups 5 and 6 from what you wrote down"));
    EXPECT_TRUE(t.shows(c.second));

    // Both groups are right but swapped. The dialog compares them in ascending order, so it
    // refuses them without calling the change.
    t.type_back(group(code, 5) + group(code, 4));
    t.ui->click("I wrote it down");
    EXPECT_TRUE(t.changes.calls.empty()) << "the groups in the other order";
    t.ui->frame();
    EXPECT_EQ(t.colour_of("That is not what the code has there."), kit::RED);

    // Small letters and the " - " between the groups are accepted: case and separators do not
    // count in the comparison.
    t.type_back(lower(group(code, 4)) + " - " + lower(group(code, 5)));
    t.ui->click("I wrote it down");
    ASSERT_EQ(t.changes.calls.size(), 1u);
    EXPECT_EQ(t.changes.calls[0].what, "write");
    // The change gets the whole code as it was shown, not the two groups that were typed.
    EXPECT_EQ(t.changes.calls[0].code, code);
    EXPECT_EQ(t.changes.calls[0].purpose, c.purpose);
    t.ui->frame();
    EXPECT_FALSE(t.shows("That is not what the code has there."));
    EXPECT_FALSE(t.shows("I wrote it down")) << "a spinner while it runs";
    EXPECT_TRUE(t.toasts().empty());

    // Polling ends the change, but the slot and the toasts follow in the next frame, when the
    // dialog takes the outcome.
    t.io.poll();
    t.ui->frame();
    EXPECT_FALSE(t.slot);
    EXPECT_EQ(t.toasts(), std::vector<std::string>{c.toast});
    EXPECT_EQ(t.app.toasts.shown().back().colour, kit::GREEN);
  }
}

TEST(TrustDialogs, AFailedChangeStaysInItsDialogAsASentenceAndTheCodeIsNotInAnyToast) {
  TrustUi t;
  t.changes.failure = "others keep changing the rules; try again in a moment";
  const std::string code = code_of(9);
  open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::Replace{}}, code, 0, 0);
  t.start();
  t.type_back(group(code, 0) + group(code, 1));
  t.ui->click("I wrote it down");
  // The first frame after the poll takes the outcome and the second one draws the sentence.
  t.io.poll();
  t.ui->frame();
  t.ui->frame();
  ASSERT_NE(t.open<CodeTrust>(), nullptr);
  // The dialog makes a sentence of the error text: a capital at the start and a full stop at the
  // end.
  EXPECT_EQ(t.colour_of("Others keep changing the rules; try again in a moment."), kit::RED);
  EXPECT_TRUE(t.shows("I wrote it down")) << "another try";
  EXPECT_TRUE(t.toasts().empty());
}

TEST(TrustDialogs, EscapeLeavesARunningCodeChangeAndItsDialogButClosesAnIdleOne) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "while the change runs" : "while nothing runs");
    TrustUi t;
    t.changes.wait = true;
    const std::string code = code_of(20);
    open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::Replace{}}, code, 1, 2);
    t.start();
    if (running) {
      // Bytes 1 and 2 choose the groups 1 and (1 + 2 + 1) mod 8 = 4.
      t.type_back(group(code, 1) + group(code, 4));
      t.ui->click("I wrote it down");
      ASSERT_EQ(t.changes.calls.size(), 1u);
      // Starts the coroutine and brings it to its one-hour wait, so Escape meets a change that is
      // really under way.
      t.io.poll();
    }
    t.ui->key(ImGuiKey_Escape);
    // One comparison covers both rounds: the dialog must still be open when a change runs and must
    // be gone when none does.
    EXPECT_EQ(t.open<CodeTrust>() != nullptr, running);
    t.io.poll();
    EXPECT_EQ(t.changes.ended, 0) << "Escape stops no change";
  }
}

TEST(TrustDialogs, RecoverChecksTheTypedCodeAndMovesOnToANewCodeThatTakesTheOldOneAlong) {
  TrustUi t;
  open_recover_dialog(t.slot);
  t.start();
  EXPECT_TRUE(t.shows("Come back with the recovery code"));
  EXPECT_NEAR(t.ui->dialog_width(), 480, 1);
  EXPECT_TRUE(t.shows("Recovery code"));
  const std::string old_code = code_of(70);
  // Set on the dialog directly, since type_back() works on a CodeTrust dialog alone.
  t.open<RecoverTrust>()->dialog.typed = lower(old_code);
  t.ui->click("Go on");
  ASSERT_EQ(t.changes.calls.size(), 1u);
  EXPECT_EQ(t.changes.calls[0].what, "check");
  // The text goes to the check as it was typed, still in small letters.
  EXPECT_EQ(t.changes.calls[0].code, lower(old_code));
  t.io.poll();
  t.ui->frame();
  CodeTrust* next = t.open<CodeTrust>();
  ASSERT_NE(next, nullptr) << "the same frame that took the outcome";
  // The old code travels inside the purpose, so the later "write" change gets it together with the
  // new code.
  EXPECT_EQ(next->purpose, CodePurpose{CodePurpose::AfterRecovery{lower(old_code)}});
  EXPECT_NE(next->dialog.code, old_code);
  EXPECT_TRUE(t.toasts().empty());
}

TEST(TrustDialogs, ARefusedCodeIsShownInTheDialogAsASentence) {
  struct Case {
    const char* title;
    // Both functions need nothing but the slot, which lets one loop open either dialog.
    void (*open)(TrustDialog&);
    const char* failure;
    const char* shown;
  };
  const Case cases[] = {
      {"Come back with the recovery code", open_recover_dialog,
       "this is not the recovery code of this network",
       "This is not the recovery code of this network."},
      {"Make the recovery code post-quantum", open_upgrade_dialog,
       "the control plane of this network does not keep post-quantum signatures yet: it needs an "
       "update",
       "The control plane of this network does not keep post-quantum signatures yet: it needs an "
       "update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TrustUi t;
    t.changes.failure = c.failure;
    c.open(t.slot);
    t.start();
    EXPECT_TRUE(t.shows(c.title));
    // Nothing was typed, so the sentence below comes from the refused change and not from a
    // comparison in the dialog.
    t.ui->click("Go on");
    t.io.poll();
    t.ui->frame();
    t.ui->frame();
    EXPECT_EQ(t.colour_of(c.shown), kit::RED);
    EXPECT_TRUE(t.slot) << "kept for another try";
  }
}

TEST(TrustDialogs, UpgradeToastsOnSuccessAndEscapeWhileItRunsClosesItAndStopsTheChange) {
  {
    TrustUi t;
    open_upgrade_dialog(t.slot);
    t.start();
    t.open<UpgradeTrust>()->dialog.typed = code_of(3);
    t.ui->click("Go on");
    ASSERT_EQ(t.changes.calls.size(), 1u);
    EXPECT_EQ(t.changes.calls[0].what, "post-quantum");
    t.io.poll();
    t.ui->frame();
    EXPECT_FALSE(t.slot);
    EXPECT_EQ(t.toasts(), std::vector<std::string>{"The recovery code is post-quantum now"});
  }
  {
    TrustUi t;
    t.changes.wait = true;
    open_upgrade_dialog(t.slot);
    t.start();
    t.ui->click("Go on");
    // Without this poll the change would not have begun its wait when Escape comes.
    t.io.poll();
    t.ui->key(ImGuiKey_Escape);
    // Unlike a code change that runs, this dialog does not hold on to the slot: Escape closes it
    // in the middle of the change.
    EXPECT_FALSE(t.slot);
    t.io.poll();
    EXPECT_EQ(t.changes.ended, 0) << "the change was stopped";
    EXPECT_TRUE(t.toasts().empty());
  }
}

TEST(TrustDialogs, WithoutAKnownControlPlaneAChangeSaysSoInItsDialog) {
  TrustUi t;
  // The frame callback then passes no changes at all, so the red sentence below is the dialog's
  // own and no fake change is called.
  t.control_known = false;
  const std::string code = code_of(1);
  open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::First{}}, code, 2, 3);
  t.start();
  // Gives 2 and (2 + 3 + 1) mod 8 = 6. The groups have to be right, or the dialog would stop at
  // its comparison before it misses the control plane.
  const auto groups = recovery_positions(2, 3);
  t.type_back(group(code, groups[0]) + group(code, groups[1]));
  t.ui->click("I wrote it down");
  t.io.poll();
  t.ui->frame();
  t.ui->frame();
  ASSERT_NE(t.open<CodeTrust>(), nullptr);
  EXPECT_EQ(t.colour_of("The control plane is not known yet; try again in a moment."), kit::RED);
}

TEST(TrustDialogs, OutsideANetworkNoDialogStays) {
  TrustUi t;
  open_upgrade_dialog(t.slot);
  // Replaces the connected phase that the constructor set. The slot is already filled, so the
  // first frames have a dialog to clear away.
  t.app.session.phase.value = SessionPhase::NotInNetwork{};
  t.start();
  EXPECT_FALSE(t.slot);
  EXPECT_FALSE(t.shows("Make the recovery code post-quantum"));
}

TEST(TrustDialogs, ANewCodeDialogDropsTheOneBeforeAndStopsItsChange) {
  TrustUi t;
  t.changes.wait = true;
  const std::string code = code_of(30);
  open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::First{}}, code, 0, 0);
  t.start();
  t.type_back(group(code, 0) + group(code, 1));
  t.ui->click("I wrote it down");
  t.io.poll();
  // Called without a code, so the dialog makes its own, which the last check tells apart from the
  // first one. Filling the slot destroys the dialog that was there.
  open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::Replace{}});
  t.io.poll();
  EXPECT_EQ(t.changes.ended, 0);
  EXPECT_NE(t.open<CodeTrust>()->dialog.code, code);
}

// The code and what was typed are wiped when the dialog goes; so is the copy that the field
// itself edits, which would otherwise stay in the window's memory until another field is used.
TEST(TrustDialogs, TheTypedGroupsLeaveNoCopyInTheFieldOnceTheDialogCloses) {
  TrustUi t;
  const std::string code = code_of(60);
  open_recovery_code_dialog(t.slot, CodePurpose{CodePurpose::First{}}, code, 0, 0);
  t.start();
  // The field asks for the focus itself and needs a few frames to get it; characters that arrive
  // earlier would go nowhere.
  for (int frame = 0; frame < 6; ++frame) {
    t.ui->frame();
  }
  const std::string typed = group(code, 0);
  // Typed keys reach the focused field as the platform hands characters to the toolkit.
  ImGui::GetIO().AddInputCharactersUTF8(typed.c_str());
  t.ui->frame();
  t.ui->frame();
  ASSERT_EQ(t.open<CodeTrust>()->dialog.typed, typed) << "the field took the focus by itself";
  // A reference to ImGui's one state for the edited text, so each call of field_holds() sees what
  // is there at that moment.
  const ImGuiInputTextState& field = ImGui::GetCurrentContext()->InputTextState;
  const auto field_holds = [&] {
    // Built from the whole buffer and its size rather than as a C string, so text left behind a
    // terminating zero would be found too. A buffer that was freed gives an empty string.
    const std::string edited(field.TextA.Data, field.TextA.Data + field.TextA.Size);
    return edited.find(typed) != std::string::npos;
  };
  // Shows that the buffer did hold the group, without which its absence after the click would
  // prove nothing.
  ASSERT_TRUE(field_holds());
  t.ui->click("Later");
  EXPECT_FALSE(t.slot);
  EXPECT_FALSE(field_holds());
}

} // namespace
} // namespace quorvel::desktop

/*
 * Tests the network sections at two levels: by calling the functions that start changes, take
 * their outcomes and close dialogs, and by drawing frames in a headless UI, clicking texts and
 * reading what is shown. The state is a NetworkSections, whose loader holds the data for the
 * cards, while dialog, action, key_action and error follow what the user is doing. A finished
 * change passes through take_sections_outcomes into a toast, the error line or the key dialog. The
 * fixture knows no control plane, so a change started from the page ends in a refusal saying so,
 * which shows that it got past the checks of its input.
 */
#include "quorvel/desktop/joining_relays/network_sections.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::network_sections_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HeadlessUi;

// The order of the members matters: state is built from io and folder, and context from state,
// shown and saved, so each comes after what it needs. Destruction runs the other way, so sections
// and the actions in it go before io.
struct NetworkSectionsTest : ::testing::Test {
  asio::io_context io;
  base::testing::TempFolder folder;
  AppState state{.runtime = io.get_executor(),
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown;
  std::vector<Host> saved;
  PageContext context{state, shown, saved, crypto::EndpointId{}, 0};
  NetworkSections sections;
  HeadlessUi ui{ImVec2(1200, 900)};
  // Every frame gets this same instant, so no time passes between frames.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100h);

  // A change held in a slot that the test fills.
  std::shared_ptr<ActionSlot> held(std::optional<StartedAction>& slot) {
    // No coroutine is started. The action and the caller share the slot, so the outcome is
    // whatever the test sets on it.
    auto cell = std::make_shared<ActionSlot>();
    slot = StartedAction{cell, ActionTask(std::make_shared<ActionTask::State>(io.get_executor()))};
    return cell;
  }
  std::vector<std::string> toast_texts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  // Tab 2 has the cards for new devices, keys and sign-in, tab 3 those for relays. The frame count
  // moves on only here, not in the page functions that clicks are given.
  void frame(int tab) {
    ui.frame([&] { show_network_sections(sections, context, tab, now); });
    ++context.frame;
  }
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }
};

// Relays and sign-in are set as answers, not as failure texts. The settings and keys keep their
// defaults, so the page has no key to list.
NetworkSectionsData loaded_with_relays(std::vector<std::string> relays, bool signed_rules,
                                       bool pq_only, bool fallback) {
  NetworkSectionsData data;
  data.relays = proto::NetworkRelays{std::move(relays), fallback, {}};
  data.sign_in = CompanySignIn{};
  data.signed_rules = signed_rules;
  data.pq_only = pq_only;
  return data;
}

// A success closes the dialog, shows a green toast and asks for a reload. A failure stays in the
// error line of an open dialog; without a dialog it becomes a red toast, written as a sentence:
// "join key abc not found" turns into "Join key abc not found." A change that still runs alters
// nothing.
TEST_F(NetworkSectionsTest, AChangesOutcomeClosesTheDialogOrStaysInItsErrorLine) {
  struct Case {
    const char* what;
    bool dialog_open;
    ActionSlot::Outcome outcome;
    bool dialog_after;
    std::optional<std::string> error_after;
    std::vector<std::string> toasts;
    bool reloads;
  };
  const std::vector<Case> cases = {
      {"success in a dialog",
       true,
       ActionSlot::Done{"Saved"},
       false,
       std::nullopt,
       {"Saved"},
       true},
      {"success without one",
       false,
       ActionSlot::Done{"Saved"},
       false,
       std::nullopt,
       {"Saved"},
       true},
      {"failure in a dialog",
       true,
       ActionSlot::Failed{"enter the relay"},
       true,
       "enter the relay",
       {},
       false},
      {"failure without one",
       false,
       ActionSlot::Failed{"join key abc not found"},
       false,
       std::nullopt,
       {"Join key abc not found."},
       false},
      {"still running", true, ActionSlot::Running{}, true, std::nullopt, {}, false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    NetworkSections fresh;
    Toasts toasts;
    // An unsaved edit of the days field. A success drops it, while a failure or a running change
    // keeps what was typed.
    fresh.days = "12";
    if (one.dialog_open) {
      open_sections_dialog(fresh, ServerRelaysDialog{});
    }
    held(fresh.action)->set(one.outcome);
    take_sections_outcomes(fresh, toasts);
    EXPECT_EQ(fresh.dialog.has_value(), one.dialog_after);
    EXPECT_EQ(fresh.error, one.error_after);
    std::vector<std::string> texts;
    for (const Toast& toast : toasts.shown()) {
      texts.push_back(toast.text);
      EXPECT_EQ(toast.colour,
                std::holds_alternative<ActionSlot::Done>(one.outcome) ? kit::GREEN : kit::RED);
    }
    EXPECT_EQ(texts, one.toasts);
    // A new loader is not due by itself, as the failure cases show, so being due comes from the
    // success.
    EXPECT_EQ(fresh.loader.due(), one.reloads);
    EXPECT_EQ(fresh.days.has_value(), !one.reloads);
    // Taken once: the slot is empty unless the change still runs.
    EXPECT_EQ(fresh.action.has_value(), std::holds_alternative<ActionSlot::Running>(one.outcome));
  }
}

// A made key has a slot of its own because its result is a text to be read: it goes into the
// dialog, which stays open, and not into a toast. The list of keys has changed all the same, so a
// reload is due.
TEST_F(NetworkSectionsTest, AMadeKeyStaysInItsDialogThroughTheReloadAndAFailureGoesToTheErrorLine) {
  open_sections_dialog(sections, MakeKeyDialog{});
  held(sections.key_action)->set(ActionSlot::Done{"quorveld join qvjabc"});
  take_sections_outcomes(sections, state.toasts);
  ASSERT_TRUE(sections.dialog);
  EXPECT_EQ(std::get<MakeKeyDialog>(*sections.dialog).key_text, "quorveld join qvjabc");
  EXPECT_TRUE(sections.loader.due());
  EXPECT_TRUE(toast_texts().empty());

  // The dialog is still open from the key made above, so the failure goes to its error line.
  held(sections.key_action)->set(ActionSlot::Failed{"only admin devices can do this"});
  take_sections_outcomes(sections, state.toasts);
  EXPECT_EQ(sections.error, "only admin devices can do this");
  EXPECT_TRUE(toast_texts().empty());
}

// Runs far longer than the 200 ms that the tests give the io_context, so a slot that shows Failed
// by then was aborted.
asio::awaitable<base::Result<std::string>> waits_long() {
  asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
  co_await wait.async_wait(asio::use_awaitable);
  co_return std::string("Saved");
}

// "qvj" and 120 letters make 123 characters without a blank, so breaking at blanks alone cannot
// fit the key into the box. The drawn pieces must each end inside the dialog's body and together
// give the whole key.
TEST_F(NetworkSectionsTest, AMadeKeyIsShownWholeInsideTheDialog) {
  sections.loader.set_value(loaded_with_relays({}, false, false, false));
  const std::string key = "quorveld join qvj" + std::string(120, 'a');
  MakeKeyDialog made;
  made.key_text = key;
  open_sections_dialog(sections, std::move(made));
  // Dear ImGui sizes windows by what it measured in earlier frames, so the layout can need a few
  // frames to settle.
  for (int i = 0; i < 4; ++i) {
    frame(2);
  }
  const std::optional<testing::DrawnText> title = ui.find_text("Make a join key");
  ASSERT_TRUE(title);
  // The dialog's body is 460 wide from the title's left edge.
  const float right = title->min.x + 460;
  std::string shown;
  // Texts of fewer than four characters are passed over, as a short one from elsewhere on the page
  // could also occur in the key.
  for (const testing::DrawnText& text : ui.texts()) {
    // The key's lines, wherever the box breaks it.
    if (text.text.size() >= 4 && key.find(text.text) != std::string::npos) {
      EXPECT_LE(text.max.x, right + 0.5f) << text.text;
      shown += text.text;
    }
  }
  // Blanks and line breaks are removed on both sides, since the box is free to break the key
  // anywhere.
  std::erase_if(shown, [](char c) { return c == '\n' || c == ' '; });
  std::string whole = key;
  std::erase_if(whole, [](char c) { return c == ' '; });
  EXPECT_EQ(shown, whole);
}

TEST_F(NetworkSectionsTest, ClosingADialogAbortsWhatItStartedWithoutAToast) {
  open_sections_dialog(sections, MakeKeyDialog{});
  StartedAction change = start_action(io.get_executor(), waits_long(), [] {});
  StartedAction key = start_action(io.get_executor(), waits_long(), [] {});
  // Closing the dialog empties the two actions, so the slots are held here to see how they ended.
  const std::shared_ptr<ActionSlot> change_slot = change.slot;
  const std::shared_ptr<ActionSlot> key_slot = key.slot;
  sections.action = change;
  sections.key_action = key;
  sections.error = "enter the relay";
  close_sections_dialog(sections);
  // Nothing has run on io until now; this lets both coroutines meet the abort.
  io.run_for(200ms);
  EXPECT_FALSE(sections.dialog);
  EXPECT_FALSE(sections.action);
  EXPECT_FALSE(sections.key_action);
  EXPECT_FALSE(sections.error);
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Failed>(change_slot->outcome()));
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Failed>(key_slot->outcome()));
  // Both slots hold a failure by now, but sections has let go of them, so what the user cancelled
  // is not reported as an error.
  take_sections_outcomes(sections, state.toasts);
  EXPECT_TRUE(toast_texts().empty());
}

// The slot of the first change is kept apart because the second takes its place in
// sections.action. After 200 ms the first has failed and the second is still running.
TEST_F(NetworkSectionsTest, ANewChangeAbortsTheOneStillRunning) {
  StartedAction first = start_action(io.get_executor(), waits_long(), [] {});
  const std::shared_ptr<ActionSlot> first_slot = first.slot;
  sections.action = first;
  replace_action(sections.action, start_action(io.get_executor(), waits_long(), [] {}));
  io.run_for(200ms);
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Failed>(first_slot->outcome()));
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Running>(sections.action->slot->outcome()));
}

// The change is refused before it starts, so action stays empty. The refusal goes where a failure
// would: unchanged into the error line of an open dialog, or as a sentence into a toast when there
// is none.
TEST_F(NetworkSectionsTest, WithoutAControlPlaneAChangeSaysSoInTheDialogOrAsARedToast) {
  auto change = [](mesh::RulesAsker) -> asio::awaitable<base::Result<std::string>> {
    return waits_long();
  };
  open_sections_dialog(sections, SignInOffDialog{});
  start_sections_change(sections, context, change);
  EXPECT_FALSE(sections.action);
  EXPECT_TRUE(sections.dialog);
  EXPECT_EQ(sections.error, "the control plane is not known yet; try again in a moment");
  EXPECT_TRUE(toast_texts().empty());

  close_sections_dialog(sections);
  start_sections_change(sections, context, change);
  EXPECT_FALSE(sections.action);
  EXPECT_EQ(toast_texts(),
            std::vector<std::string>{"The control plane is not known yet; try again in a moment."});
}

TEST_F(NetworkSectionsTest, TheDaysFieldSavesWholeDaysOrSaysWhyUnderTheCard) {
  struct Case {
    const char* typed;
    std::optional<std::string> refusal;
  };
  // Blanks around the number and one plus sign are taken, and so is 0. The last number is the
  // smallest that is too long: a day has 86400 seconds, and 213503982334602 times 86400 is just
  // past 2^64, while one day less still fits.
  const std::vector<Case> cases = {
      {" 30 ", std::nullopt},
      {"+2", std::nullopt},
      {"0", std::nullopt},
      {"-1", "Enter a number of days."},
      {"1.5", "Enter a number of days."},
      {"", "Enter a number of days."},
      {"213503982334602", "That is too long."},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.typed);
    NetworkSectionsData data = loaded_with_relays({}, false, false, false);
    data.settings.max_device_age_secs = 86400;
    auto fresh = std::make_unique<NetworkSections>();
    // The toasts live in the fixture's state, so those of the case before would otherwise be
    // counted again.
    state.toasts = Toasts();
    fresh->loader.set_value(data);
    fresh->days = one.typed;
    const auto page = [&] {
      show_network_sections(*fresh, context, 2, now);
    };
    // The button has to be drawn before it can be clicked, and the frame after the click shows the
    // refusal.
    ui.frame(page);
    ASSERT_TRUE(ui.click_text("Save", page));
    ui.frame(page);
    EXPECT_FALSE(fresh->action);
    if (one.refusal) {
      EXPECT_TRUE(shows(*one.refusal));
      EXPECT_TRUE(toast_texts().empty());
    } else {
      // Accepted, and started but for the control plane that the test does not know.
      EXPECT_FALSE(fresh->error);
      EXPECT_EQ(toast_texts(), std::vector<std::string>{
                                   "The control plane is not known yet; try again in a moment."});
    }
  }
}

// Admin keys are offered three of the lifetimes, up to 604800 seconds. A chosen 2592000 is not
// among them and falls back to 86400, not to the longest one allowed, and the many-times tick is
// cleared with it.
TEST_F(NetworkSectionsTest, TheKeyLifetimesOfferedAndTheFallBackToADay) {
  EXPECT_EQ(key_lifetimes(false).size(), 5u);
  std::vector<std::uint64_t> admins;
  for (const KeyLifetime& one : key_lifetimes(true)) {
    admins.push_back(one.secs);
  }
  EXPECT_EQ(admins, (std::vector<std::uint64_t>{3600, 86400, 604800}));
  MakeKeyDialog dialog;
  dialog.for_machines = false;
  dialog.lifetime_secs = 2592000;
  dialog.many_times = true;
  dialog.admins = true;
  fit_key_lifetime(dialog);
  EXPECT_EQ(dialog.lifetime_secs, 86400u);
  EXPECT_FALSE(dialog.many_times);
  // Back to machines, a lifetime of 30 days stays.
  dialog.for_machines = true;
  // The admin tick is still set here, but it does not limit a key for machines.
  dialog.lifetime_secs = 2592000;
  fit_key_lifetime(dialog);
  EXPECT_EQ(dialog.lifetime_secs, 2592000u);
}

// A refused input gives no start and leaves its reason in sections.error; otherwise the caller
// gets a SectionsStart to run.
TEST_F(NetworkSectionsTest, ConfirmedDialogsRefuseWhatWasTypedBeforeAnythingStarts) {
  open_sections_dialog(sections, OwnRelayDialog{"   ", false});
  EXPECT_FALSE(confirmed_dialog_change(sections, nullptr));
  EXPECT_EQ(sections.error, "enter the relay");

  CompanySignInDialog sign_in;
  sign_in.form.issuer_text = "login.example.com";
  open_sections_dialog(sections, sign_in);
  // Opening the next dialog has cleared the error that the last one left.
  EXPECT_FALSE(sections.error);
  EXPECT_FALSE(confirmed_dialog_change(sections, nullptr));
  EXPECT_EQ(sections.error, "enter the issuer, the provider's address starting with https://");

  open_sections_dialog(sections, RevokeDialog{});
  std::optional<SectionsStart> revoke = confirmed_dialog_change(sections, nullptr);
  ASSERT_TRUE(revoke);
  // make_key tells the making of a key from another change such as this one.
  EXPECT_FALSE(revoke->make_key);
  EXPECT_FALSE(sections.error);
  open_sections_dialog(sections, MakeKeyDialog{});
  std::optional<SectionsStart> make = confirmed_dialog_change(sections, nullptr);
  ASSERT_TRUE(make);
  EXPECT_TRUE(make->make_key);
}

// Until the loader has a value no card is drawn. Data without keys or relays still brings up the
// cards, with a line in place of the missing keys.
TEST_F(NetworkSectionsTest, TheFirstFrameShowsTheSpinnerAndTheCardsFollowTheLoadedData) {
  frame(2);
  EXPECT_FALSE(shows("New devices"));
  sections.loader.set_value(loaded_with_relays({}, false, false, false));
  frame(2);
  for (const char* title : {"New devices", "How long access lasts", "Join keys", "Company sign-in",
                            "New devices wait for a yes", "No key can be used now."}) {
    EXPECT_TRUE(shows(title)) << title;
  }
  frame(3);
  EXPECT_TRUE(shows("Relays"));
  EXPECT_TRUE(shows("Use own relay"));
  // Without signed rules the post-quantum switch is not there.
  EXPECT_FALSE(shows("Use only this network's own relays (post-quantum)"));
}

TEST_F(NetworkSectionsTest, TheRelayRowsHideTheKeyAndPostQuantumOnlyTurnsTheFallbackOff) {
  sections.loader.set_value(loaded_with_relays(
      {" https://relay.example:443#s3cret ", "https://two.example#k"}, true, true, true));
  frame(3);
  EXPECT_TRUE(shows("https://relay.example:443"));
  EXPECT_TRUE(shows("https://two.example"));
  EXPECT_TRUE(ui.find_texts("s3cret").empty());
  EXPECT_TRUE(shows("Not while devices use only this network's own relays."));
  EXPECT_TRUE(shows("Change"));
}

// The relay is looked for before the control plane: the fixture has neither, and the text shown is
// the one about the relay. Otherwise devices could be left with direct connections alone.
TEST_F(NetworkSectionsTest, PostQuantumOnlyWithoutAnOwnRelayIsRefusedUnderTheSwitch) {
  sections.loader.set_value(loaded_with_relays({}, true, false, false));
  frame(3);
  ASSERT_TRUE(ui.click_text("Use only this network's own relays (post-quantum)",
                            [&] { show_network_sections(sections, context, 3, now); }));
  frame(3);
  EXPECT_FALSE(sections.action);
  EXPECT_TRUE(shows(
      "Add a relay of your own (quorvel-relay) first: only then can devices use nothing else"));

  // With the switch on and still no relay: the amber line under it.
  sections.loader.set_value(loaded_with_relays({}, true, true, false));
  frame(3);
  EXPECT_TRUE(shows("This network has no relay of its own, so devices connect only directly, "
                    "which fails behind many firewalls. Add a relay of your own, or turn this "
                    "off."));
}

// The same refusal as above, this time reached by a click on the dialog's button.
TEST_F(NetworkSectionsTest, AConfirmedDialogWithoutAControlPlaneStaysOpenAndSaysWhy) {
  sections.loader.set_value(loaded_with_relays({}, false, false, false));
  open_sections_dialog(sections, SignInOffDialog{});
  frame(2);
  frame(2);
  EXPECT_TRUE(shows("Turn company sign-in off?"));
  ASSERT_TRUE(ui.click_text("Turn off", [&] { show_network_sections(sections, context, 2, now); }));
  frame(2);
  EXPECT_TRUE(sections.dialog);
  // sections.error holds this text in lower case and without a full stop; it becomes a sentence
  // when it is drawn.
  EXPECT_TRUE(shows("The control plane is not known yet; try again in a moment."));
}

} // namespace
} // namespace quorvel::desktop::network_sections_test

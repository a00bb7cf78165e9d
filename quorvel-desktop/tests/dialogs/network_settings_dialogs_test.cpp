/*
 * Checks the dialogs of the network settings: how they look, when their buttons are greyed, and
 * what a click leaves behind. Several changes share one dialog, for which a NetworkChange value
 * picks the title, label and style, and which reports through flags in its state. The dialogs for
 * removing a name, for turning off and for offering a network instead write the wanted change
 * straight into a slot owned by the caller, replacing what was there. Tests of those start with an
 * unrelated change in the slot, so that an untouched slot and a replaced one can be told apart.
 */
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/network_text.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

namespace quorvel::desktop::dialogs_test {
namespace {

TEST(NetworkSettingsDialogs, EachSharedDialogShowsItsButtonInItsStyleAndItsClickConfirms) {
  struct Case {
    NetworkChange change;
    const char* title;
    const char* label;
    bool danger;
  };
  const Case cases[] = {
      {NetworkChange::MakeKey, "Make a join key", "Make the key", false},
      {NetworkChange::RevokeKey, "Revoke the key laptops?", "Revoke", true},
      {NetworkChange::OwnRelay, "A relay of your own", "Use it", false},
      {NetworkChange::ClearRelays, "Use the server's relays again?", "Use the server's relays",
       true},
      {NetworkChange::CompanySignIn, "Company sign-in", "Check and save", false},
      {NetworkChange::CompanySignInOff, "Turn company sign-in off?", "Turn off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const NetworkChangeLook look = network_change_look(c.change);
    // The title is a pattern known only at run time, hence `fmt::runtime`. Patterns with a
    // placeholder take the name, as in "Revoke the key laptops?"; fmt ignores the spare argument
    // for the others, so one call serves the whole table.
    const std::string title = fmt::format(fmt::runtime(look.title), "laptops");
    NetworkChangeDialog dialog = network_change_dialog(c.change);
    DialogUi ui([&] { show_network_change_dialog(c.change, title, dialog, [] {}); });
    EXPECT_TRUE(ui.shows(c.title));
    EXPECT_NEAR(ui.dialog_width(), 460, 1);
    EXPECT_EQ(ui.colour_of(c.label), c.danger ? kit::RED : kit::ON_ACCENT);
    ui.click(c.label);
    EXPECT_TRUE(dialog.confirm);
    EXPECT_FALSE(dialog.cancel);
    // A frame without a click must clear the request, so a caller has to read it in the frame in
    // which it appears.
    ui.frame();
    EXPECT_FALSE(dialog.confirm);
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
    EXPECT_FALSE(dialog.confirm);
  }
  // The bodies of these two choose the style.
  for (const NetworkChange change : {NetworkChange::MakeKey, NetworkChange::OwnRelay}) {
    NetworkChangeDialog dialog = network_change_dialog(change);
    // Set after the state is made, as a body would do it. The same two buttons were drawn in
    // ON_ACCENT in the table above, so the red comes from this flag.
    dialog.dangerous = true;
    DialogUi ui([&] {
      show_network_change_dialog(change, network_change_look(change).title, dialog, [] {});
    });
    EXPECT_EQ(ui.colour_of(std::string(network_change_look(change).label)), kit::RED);
  }
}

TEST(NetworkSettingsDialogs, EnterConfirmsOnlyWhileNoFieldHasTheFocusAndNothingRuns) {
  struct Case {
    const char* what;
    bool field_focused;
    bool busy;
    bool confirms;
  };
  const Case cases[] = {
      {"nothing focused", false, false, true},
      {"a field focused", true, false, false},
      {"busy", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkChangeDialog dialog = network_change_dialog(NetworkChange::OwnRelay);
    dialog.busy = c.busy;
    std::string address;
    // A copy that is used up in the first frame: asking for the focus again in later frames would
    // hold it on the field by force.
    bool focus = c.field_focused;
    DialogUi ui([&] {
      show_network_change_dialog(NetworkChange::OwnRelay, "A relay of your own", dialog, [&] {
        if (focus) {
          ImGui::SetKeyboardFocusHere();
          focus = false;
        }
        // Drawn in the three cases alike, so what differs is whether the field has the focus, not
        // whether there is one.
        kit::add_text_field(address, "relay.example.org:443");
      });
    });
    bool confirmed = false;
    // Read right after the frame of the key press; the frames that follow would have cleared it.
    ui.key(ImGuiKey_Enter, [&] { confirmed = dialog.confirm; });
    EXPECT_EQ(confirmed, c.confirms);
    if (c.busy) {
      ui.click("Use it");
      EXPECT_FALSE(dialog.confirm) << "greyed while busy";
      EXPECT_TRUE(ui.shows("Cancel"));
    }
  }
}

TEST(NetworkSettingsDialogs, RemoveReplacesThePendingChangeWithTheRemovalOfTheRecord) {
  const proto::DnsRecord record{"printer", proto::DnsTarget{}};
  // A change of another kind waits here. While busy it must survive the click, and afterwards the
  // removal must take its place, not be added to it.
  std::optional<mesh::DnsChange> pending =
      mesh::DnsChange{mesh::DnsChange::AddSearch{"example.org"}};
  RemoveNameDialog dialog{.record = record, .busy = true};
  DialogUi ui([&] { show_remove_name_dialog(dialog, "Remove printer?", pending, [] {}); });
  EXPECT_TRUE(ui.shows("Remove printer?"));
  ui.click("Remove");
  EXPECT_EQ(pending, (mesh::DnsChange{mesh::DnsChange::AddSearch{"example.org"}}))
      << "greyed while busy";
  dialog.busy = false;
  // The dialog must see `busy` cleared in a frame of its own before the button can be found in its
  // full red again.
  ui.frame();
  EXPECT_EQ(ui.colour_of("Remove"), kit::RED);
  ui.click("Remove");
  // The removal carries the record's target besides its name, so both must come from the record
  // that the dialog shows.
  EXPECT_EQ(pending, (mesh::DnsChange{mesh::DnsChange::RemoveRecord{"printer", record.to}}));
  ui.click("Cancel");
  EXPECT_TRUE(dialog.cancel);
}

TEST(NetworkSettingsDialogs, ServeIsRaisedByItsClickAndTellsWhyItIsGreyed) {
  struct Case {
    std::optional<std::string> reason;
    const char* shown;
  };
  // Without a reason of its own, a greyed button explains itself with "Saving"; a given reason
  // replaces that word.
  const Case cases[] = {{std::nullopt, "Saving"}, {"Pick a port first.", "Pick a port first."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ServeHttpsDialog dialog{.enabled = false, .reason = c.reason};
    DialogUi ui([&] { show_serve_https_dialog(dialog, [] {}); });
    EXPECT_NEAR(ui.dialog_width(), 520, 1);
    // Looked for before the pointer moves, so that the same text found afterwards can only come
    // from hovering.
    EXPECT_FALSE(ui.shows(c.shown));
    ui.hover("Serve");
    EXPECT_TRUE(ui.shows(c.shown));
    ui.click("Serve");
    EXPECT_FALSE(dialog.confirm);
  }
  // Raised: a body that raised it keeps it, and a click raises it.
  ServeHttpsDialog dialog{.enabled = true, .confirm = true};
  DialogUi ui([&] { show_serve_https_dialog(dialog, [] {}); });
  // The request was true before the first frame and has outlived the frames of opening: the dialog
  // raises it but does not lower it.
  EXPECT_TRUE(dialog.confirm);
  dialog.confirm = false;
  ui.click("Serve");
  EXPECT_TRUE(dialog.confirm);
  ui.frame();
  // Differs from the shared dialogs, whose `confirm` is gone after a frame without a click. Here
  // the caller has to clear it.
  EXPECT_TRUE(dialog.confirm);
}

TEST(NetworkSettingsDialogs, TurnOffReplacesTheTabsRequestWithStoppingToLetTheNetworkIn) {
  // Holds an offer at first, so the comparison after the click shows that the earlier request is
  // dropped.
  ThisComputerSlot slot = ThisComputerRequest{OfferNetworkRequest{}};
  AgentOffDialog dialog;
  DialogUi ui([&] { show_agent_off_dialog(dialog, slot, [] {}); });
  EXPECT_TRUE(ui.shows("Stop letting your network in?"));
  EXPECT_NEAR(ui.dialog_width(), 440, 1);
  EXPECT_EQ(ui.colour_of("Turn off"), kit::RED);
  ui.click("Turn off");
  EXPECT_EQ(slot, ThisComputerSlot(StopLettingNetworkIn{}));
  ui.click("Cancel");
  EXPECT_TRUE(dialog.cancel);
}

TEST(NetworkSettingsDialogs, OfferAndStopOfferingFollowTheTypedNetwork) {
  // Keeps three outcomes apart: empty text is a success without a network, text that does not
  // parse is an error, and the rest is a success holding the network. The dialog greys its button
  // for the error but not for the empty text.
  const auto typed = [](std::string_view text) -> base::Result<std::optional<proto::Subnet>> {
    if (text.empty()) {
      return std::optional<proto::Subnet>();
    }
    base::Result<proto::Subnet> parsed = proto::parse_network_text(text);
    if (!parsed) {
      return std::move(parsed.error());
    }
    return std::optional(*parsed);
  };
  const proto::Subnet office = proto::parse_network_text("192.168.1.0/24").value();
  struct Case {
    const char* text;
    bool offered;
    bool busy;
    const char* button;
    // The slot after a click of the button; absent when the button is greyed.
    std::optional<ThisComputerSlot> after;
  };
  using Kind = OfferNetworkRequest::Kind;
  // Differs from what the buttons write, so a greyed click can be recognised by this request still
  // being there.
  const ThisComputerSlot earlier = ThisComputerRequest{StopLettingNetworkIn{}};
  // Empty text has an effect of its own: the click clears the slot, so ThisComputerSlot() is
  // expected and not `earlier`. With "192.168.1." or "office" the button is greyed and the earlier
  // request stays. An offered network shows both buttons, and while busy both are greyed.
  const Case cases[] = {
      {"192.168.1.0/24", false, false, "Offer",
       ThisComputerSlot(OfferNetworkRequest{Kind::Offer, office})},
      {"192.168.1.0/24", true, false, "Stop offering it",
       ThisComputerSlot(OfferNetworkRequest{Kind::StopOffering, office})},
      {"192.168.1.0/24", true, true, "Offer", std::nullopt},
      {"192.168.1.0/24", true, true, "Stop offering it", std::nullopt},
      {"192.168.1.", false, false, "Offer", std::nullopt},
      {"office", false, false, "Offer", std::nullopt},
      {"", false, false, "Offer", ThisComputerSlot()},
      {"", true, false, "Stop offering it", ThisComputerSlot()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " " << c.button << (c.busy ? " busy" : ""));
    OfferNetworkDialog dialog{.network = typed(c.text), .busy = c.busy, .offered = c.offered};
    ThisComputerSlot slot = earlier;
    DialogUi ui([&] { show_offer_network_dialog(dialog, slot, [] {}); });
    EXPECT_EQ(ui.shows("Stop offering it"), c.offered);
    ui.click(c.button);
    // An absent `after` falls back to `earlier`, which turns "greyed" into "the slot is
    // unchanged".
    EXPECT_EQ(slot, c.after.value_or(earlier));
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test

namespace quorvel::desktop::dialogs_test {
namespace {

TEST(NetworkConfirmations, TheThreeConfirmingDialogsSayWhatFollowsAboveTheirRedButton) {
  struct Case {
    NetworkChange change;
    const char* sentence;
    const char* label;
  };
  const Case cases[] = {
      {NetworkChange::RevokeKey,
       "Nobody can join with it any more. Devices that already did stay in the network.", "Revoke"},
      {NetworkChange::ClearRelays,
       "Devices move back to the relays of your network's server within moments.",
       "Use the server's relays"},
      {NetworkChange::CompanySignInOff,
       "Nobody can join by signing in with the provider any more. Devices already in the "
       "network stay.",
       "Turn off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetworkChangeDialog dialog = network_change_dialog(c.change);
    DialogUi ui([&] {
      // The title is a neutral one, so the sentence looked for below can only come from the body.
      show_network_change_dialog(c.change, "Sure?", dialog,
                                 [&] { show_confirmation_body(c.change); });
    });
    EXPECT_EQ(ui.colour_of(c.sentence), kit::MUTED);
    const auto sentence = ui.ui.find_text(c.sentence);
    const auto button = ui.ui.find_text(c.label);
    // Stops here when a text is missing, because the positions are read from both in the next
    // step.
    ASSERT_TRUE(sentence && button);
    EXPECT_LT(sentence->max.y, button->min.y);
    EXPECT_EQ(ui.colour_of(c.label), kit::RED);
  }
  for (const NetworkChange change :
       {NetworkChange::MakeKey, NetworkChange::OwnRelay, NetworkChange::CompanySignIn}) {
    // A change with no sentence gives an empty value, so a caller must check it before drawing.
    EXPECT_FALSE(confirmation_sentence(change)) << "their bodies are their own";
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test

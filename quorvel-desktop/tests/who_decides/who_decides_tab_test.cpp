/*
 * Draws the body of the tab and the notices about the rules from facts made up by hand, then
 * checks their lines, colours, buttons and the dialogs or commands that the buttons lead to. Rules
 * holds an editable set of signed rules and turns it into the immutable keeper states that the
 * drawing code reads. A test changes Rules, calls state() or without_rules() for a fresh state and
 * passes that to BodyUi::draw(), which keeps it in its facts for later clicks. The notices are
 * drawn without BodyUi, from facts that the test owns.
 */
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/rules/rules_hashes.h"

#include "wrapped_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// Ids differ in their first byte alone, so the same number names the same device in members,
// signers and keys.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

mesh::Member member(std::uint8_t n, std::string name, proto::Place place) {
  mesh::Member m;
  m.id = id_of(n);
  m.name = std::move(name);
  m.place = place;
  return m;
}

// The rules a test starts from: three app devices a, b and c, a and b sign, a recovery code.
struct Rules {
  mesh::Known known;
  mesh::KeeperState keeper;

  // Signer 9 is deliberately not among the devices, so that a signer without a name can be tested.
  // With a single header, front(), back() and newest() all mean the same one.
  Rules() {
    known.document.devices = {member(1, "ann-desk", proto::Place::App),
                              member(2, "bob-desk", proto::Place::App),
                              member(3, "cat-desk", proto::Place::App)};
    proto::SignedHeader newest;
    // The entries of `checked` further down use this number too, to say that a machine checked
    // these rules.
    newest.header.number = 4;
    newest.header.signers = {id_of(1), id_of(2), id_of(9)};
    newest.header.recovery = id_of(40);
    known.headers = {newest};
  }
  // Copies both parts, so later edits to `known` or `keeper` do not reach a state that was already
  // handed out. A test has to call this again to make its edits visible.
  std::shared_ptr<const mesh::KeeperState> state() {
    mesh::KeeperState copy = keeper;
    copy.known = std::make_shared<const mesh::Known>(known);
    return std::make_shared<const mesh::KeeperState>(std::move(copy));
  }
  // `known` of the keeper stays null here, while a problem set on the keeper is still passed on.
  std::shared_ptr<const mesh::KeeperState> without_rules() {
    return std::make_shared<const mesh::KeeperState>(keeper);
  }
};

// facts points at the `devices` member of the same object, so a BodyUi must not be copied or
// moved.
struct BodyUi {
  testing::HeadlessUi ui{ImVec2(1000, 900)};
  TrustDialog slot;
  // Kept across draws as the tab keeps it: each draw below hands in a replaced keeper state.
  SignedRulesTexts texts;
  Toasts toasts;
  SharedList<proto::Device> devices;
  WhoDecidesFacts facts{.in_network = true, .admin_device = true, .devices = &devices};

  // The state stays in facts after the last frame, so shows() and click() work on what was drawn
  // here.
  void draw(std::shared_ptr<const mesh::KeeperState> keeper) {
    facts.keeper = std::move(keeper);
    ui.use_app_style();
    for (int i = 0; i < 3; ++i) {
      ui.frame([&] { show_who_decides_body(slot, texts, facts, toasts); });
    }
  }
  bool shows(const std::string& text) const { return who_decides_test::shows_wrapped(ui, text); }
  // The body is drawn again during the click, with the same slot, so the dialog that a button
  // opens can be read from `slot` afterwards.
  bool click(const std::string& text) {
    return ui.click_text(text, [&] { show_who_decides_body(slot, texts, facts, toasts); });
  }
};

TEST(WhoDecidesBody, SignedRulesNameTheirMemberSignersTheFingerprintAndTheRecoveryCode) {
  Rules rules;
  BodyUi body;
  body.draw(rules.state());
  EXPECT_TRUE(
      body.shows("The admins\u2019 devices decide who may do what, and the machines check it."));
  EXPECT_TRUE(body.shows("Signed by ann-desk and bob-desk.")) << "a signer that is no member";
  EXPECT_TRUE(body.shows(mesh::hash_signers(rules.known.newest().header)));
  // The document has no post-quantum part at all here, which is a different case from one where
  // some keys are missing.
  EXPECT_TRUE(body.shows("Signatures are not post-quantum yet."));
  EXPECT_FALSE(body.shows("machines check signatures.")) << "a network without machines";
  EXPECT_TRUE(body.shows("There is a recovery code."));
  ASSERT_TRUE(body.click("Make a new one"));
  ASSERT_TRUE(body.slot);
  // get_if gives null when the slot holds another kind of dialog, so the check below also proves
  // that the right one opened.
  const auto* code = std::get_if<std::unique_ptr<CodeTrust>>(&*body.slot);
  ASSERT_TRUE(code);
  // The header already has a recovery key, so the new code replaces one instead of being the
  // first.
  EXPECT_EQ((*code)->purpose, CodePurpose{CodePurpose::Replace{}});
}

TEST(WhoDecidesBody, PostQuantumCountsNameTheMissingAndTheCodeLineAsksToTypeItOnce) {
  struct Case {
    const char* what;
    bool recovery_digest;
    bool with_code;
    // True just when there is a code and its post-quantum half is missing; without a code there is
    // nothing to type.
    bool type_it_once;
  };
  const Case cases[] = {
      {"the code's post-quantum half is not in the rules", false, true, true},
      {"the code is post-quantum", true, true, false},
      {"no code at all", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rules rules;
    rules.known.document.pq = mesh::PostQuantum{};
    // Devices 1 and 2 have a key and device 3 has none, which makes "2 of 3" and leaves cat-desk
    // to be named.
    rules.known.document.pq->keys = {{id_of(1), {}}, {id_of(2), {}}};
    if (c.recovery_digest) {
      rules.known.document.pq->recovery = proto::Bytes32{};
    }
    if (!c.with_code) {
      rules.known.headers.back().header.recovery.reset();
    }
    BodyUi body;
    body.draw(rules.state());
    EXPECT_TRUE(body.shows("Signatures are post-quantum as well."));
    EXPECT_TRUE(body.shows("2 of 3 devices prove a post-quantum key on every connection. Not yet "
                           "cat-desk: they need an update of Quorvel, or were not online since."));
    // Comparing with the flag checks both directions: the line is there when expected and absent
    // otherwise.
    EXPECT_EQ(body.shows("The recovery code is not post-quantum yet."), c.type_it_once);
    EXPECT_EQ(body.shows("Type it once"), c.type_it_once);
    EXPECT_EQ(body.shows("There is no recovery code."), !c.with_code);
    EXPECT_EQ(body.shows("Make one"), !c.with_code);
    if (c.type_it_once) {
      ASSERT_TRUE(body.click("Type it once"));
      ASSERT_TRUE(body.slot);
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<UpgradeTrust>>(*body.slot));
    }
    if (!c.with_code) {
      ASSERT_TRUE(body.click("Make one"));
      const auto* code = std::get_if<std::unique_ptr<CodeTrust>>(&*body.slot);
      ASSERT_TRUE(code);
      // No code exists to be replaced, so the same kind of dialog opens with the purpose of a
      // first one.
      EXPECT_EQ((*code)->purpose, CodePurpose{CodePurpose::First{}});
    }
  }
}

TEST(WhoDecidesBody, MachinesThatDoNotCheckSignaturesAreNamed) {
  Rules rules;
  // Two devices placed as machines make the line about checking appear; the three app devices are
  // not counted in it.
  rules.known.document.devices.push_back(member(5, "db", proto::Place::Machine));
  rules.known.document.devices.push_back(member(6, "nas", proto::Place::Machine));
  BodyUi body;
  // Only device 5 is listed, with the header number 4, so db counts as checking and nas is the one
  // named as missing.
  rules.keeper.checked = std::make_shared<const std::vector<proto::Checked>>(
      std::vector<proto::Checked>{{id_of(5), 4}});
  body.draw(rules.state());
  EXPECT_TRUE(body.shows("1 of 2 machines check signatures."));
  EXPECT_TRUE(body.shows("Not yet nas. They need an update of Quorvel, or were not online since."));

  rules.keeper.checked = std::make_shared<const std::vector<proto::Checked>>(
      std::vector<proto::Checked>{{id_of(5), 4}, {id_of(6), 4}});
  // The header number is still 4 and yet the line must go from "1 of 2" to "2 of 2", so the kept
  // texts cannot depend on that number alone.
  body.draw(rules.state());
  EXPECT_TRUE(body.shows("2 of 2 machines check signatures."));
  EXPECT_FALSE(
      body.shows("Not yet nas. They need an update of Quorvel, or were not online since."));
}

// The lines are kept between frames: a newer version of the rules replaces them, and so does
// the same version as a keeper that lost them and took them again.
TEST(WhoDecidesBody, TheLinesFollowANewerVersionOfTheRules) {
  Rules rules;
  BodyUi body;
  body.draw(rules.state());
  EXPECT_TRUE(body.shows("Signed by ann-desk and bob-desk."));
  // The signers change while the number stays 4. Texts kept by number would go on naming ann-desk
  // and bob-desk, and the fingerprint would be the old one.
  rules.known.headers.front().header.signers = {id_of(3)};
  body.draw(rules.state());
  EXPECT_TRUE(body.shows("Signed by cat-desk."));
  EXPECT_FALSE(body.shows("Signed by ann-desk and bob-desk."));
  EXPECT_TRUE(body.shows(mesh::hash_signers(rules.known.newest().header)));
  // Without rules the kept lines must go. The state drawn after this has the same content as
  // before but is a new object, and its lines have to come back.
  body.draw(rules.without_rules());
  EXPECT_FALSE(body.shows("Signed by cat-desk."));
  body.draw(rules.state());
  EXPECT_TRUE(body.shows("Signed by cat-desk."));
}

TEST(WhoDecidesBody, WithoutSignedRulesAnAdminMayTurnThemOnAndOthersAreToldWhoCan) {
  for (const bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "an admin's device" : "a member's device");
    Rules rules;
    BodyUi body;
    body.facts.admin_device = admin;
    body.draw(rules.without_rules());
    EXPECT_TRUE(body.shows("The network\u2019s server decides who may do what."));
    // Exactly one of the two is shown in each round: the button on an admin's device, the hint on
    // any other.
    EXPECT_EQ(body.shows("Turn on signed rules"), admin);
    EXPECT_EQ(body.shows("An admin can turn this on."), !admin);
    if (admin) {
      ASSERT_TRUE(body.click("Turn on signed rules"));
      ASSERT_TRUE(body.slot);
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TurnOnTrust>>(*body.slot));
    }
  }
}

TEST(WhoDecidesBody, AKeeperProblemWithoutRulesShowsTheNoteAndThatTheRulesAreNotHereYet) {
  Rules rules;
  // This is what sets the test apart from the one before: missing rules alone mean that the server
  // decides, while missing rules together with a problem mean that they are signed but not here.
  rules.keeper.problem = "the control plane did not answer";
  BodyUi body;
  body.draw(rules.without_rules());
  EXPECT_EQ(who_decides_test::wrapped_colour(body.ui, "The control plane did not answer."),
            kit::RED);
  EXPECT_TRUE(body.shows("The rules are signed, and this device does not have them yet."));
  // Offering this would be wrong while the rules are already signed.
  EXPECT_FALSE(body.shows("Turn on signed rules"));

  BodyUi outside;
  // Being outside a network goes before the problem, which the keeper still reports.
  outside.facts.in_network = false;
  outside.draw(rules.without_rules());
  EXPECT_TRUE(outside.shows("This device is not in a network."));
  EXPECT_FALSE(outside.shows("The control plane did not answer."));
}

TEST(RulesNotices, TheRecoveryWarningLastsJustUnderFourteenDaysAndNotOnTheDeviceThatRecovered) {
  constexpr std::int64_t USED = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::int64_t now_ms;
    std::optional<std::string> device_name;
    bool shown;
  };
  // Fourteen days are 14 * 24 * 3,600,000 = 1,209,600,000 ms, and the limit itself is already
  // outside. Names are compared exactly, so "Ann-desk" is another device than "ann-desk". An
  // unknown name or a time before the recovery, with an age of -5,000 ms, still warns: in doubt
  // the warning is shown.
  const Case cases[] = {
      {"ten minutes after, elsewhere", USED + 600'000, "bob-desk", true},
      {"on the computer that used it", USED + 600'000, "ann-desk", false},
      {"a name that differs only in case", USED + 600'000, "Ann-desk", true},
      {"this device's name unknown", USED + 600'000, std::nullopt, true},
      {"the last millisecond", USED + 1'209'599'999, "bob-desk", true},
      {"fourteen days after", USED + 1'209'600'000, "bob-desk", false},
      {"a recovery dated after now", USED - 5'000, "bob-desk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shows_recovery_warning(mesh::Recovery{"ann-desk", USED}, c.now_ms, c.device_name),
              c.shown);
  }
}

TEST(RulesNotices, ShowTheProblemTheRecoveryAndTheBoxThatAsksForARecoveryCode) {
  constexpr std::int64_t USED = 1'700'000'000'000;
  Rules rules;
  rules.keeper.problem = "the saved rules are damaged";
  rules.known.document.recovered = mesh::Recovery{"ann-desk", USED};
  // Every signer on this one computer, and no recovery code.
  rules.known.headers.back().header.recovery.reset();
  // The box needs both: this device is the only signer and there is no recovery key.
  rules.known.headers.back().header.signers = {id_of(1)};
  proto::Device self;
  self.id = id_of(1);
  self.info.hostname = "ann-laptop";
  SharedList<proto::Device> devices(std::vector<proto::Device>{self});
  AppCommands commands;
  // own_id decides about the box and device_name about the warning. The name differs from
  // "ann-desk", which used the code, so both can appear at once.
  WhoDecidesFacts facts{.in_network = true,
                        .admin_device = true,
                        .own_id = id_of(1),
                        .device_name = "bob-desk",
                        .devices = &devices,
                        .keeper = rules.state(),
                        .now_ms = USED + 600'000};
  testing::HeadlessUi ui(ImVec2(1000, 800));
  ui.use_app_style();
  // Captures facts by reference, so the edits further down show in the next frame that draws the
  // page.
  const auto page = [&] {
    show_rules_notices(facts, commands);
  };
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(who_decides_test::wrapped_colour(ui, "The network\u2019s rules cannot be checked. The "
                                                 "saved rules are damaged."),
            kit::RED);
  // The age is put together with the same function the page is expected to use, so the test does
  // not depend on how ten minutes are worded.
  const std::string warning = "The recovery code of this network was used " +
                              kit::format_time_ago(USED, USED + 600'000) +
                              ", and ann-desk is its first admin\u2019s device since then. If "
                              "nobody you know did that, somebody else controls the network.";
  EXPECT_EQ(who_decides_test::wrapped_colour(ui, warning), kit::AMBER);
  EXPECT_TRUE(ui.find_text("Your network depends on this computer"));
  ASSERT_TRUE(ui.click_text("Make a recovery code", page));
  // Compares the whole list, so one click must leave exactly one command even though the page is
  // drawn in several frames.
  EXPECT_EQ(commands, AppCommands{command::MakeRecoveryCode{}});

  // Not a signer: no box; outside a network: nothing.
  facts.own_id = id_of(2);
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Your network depends on this computer"));
  facts.in_network = false;
  ui.frame(page);
  // The problem, the recovery and the keeper state are all still in facts; in_network alone
  // silences the page.
  EXPECT_TRUE(ui.texts().empty());
}

} // namespace
} // namespace quorvel::desktop

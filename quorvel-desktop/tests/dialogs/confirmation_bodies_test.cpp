/*
 * Draws the confirmation for removing an access rule in a headless window and checks what it says
 * and where it stands. Most tests build a RuleChange from the same small network, hand it to the
 * body or to one of its helper functions, and compare the answer with a table of cases. Texts are
 * looked up by their exact wording, so a changed sentence fails here, and their bounds tell what
 * stands above what. The last test leaves rules aside and draws the two fields of the company
 * sign-in.
 */
#include "quorvel/desktop/dialogs/confirmation_bodies.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::dialogs_test {
namespace {

using proto::Selector;
using testing::HeadlessUi;

constexpr std::uint8_t SHELL = 1 << 1;
constexpr std::uint8_t READ = 1 << 2;

// Fills the whole id with `n`, so devices are distinct as long as their numbers are: 1 to 4 for
// the network, 10 to 12 for devices of Ann's. Without a user the device belongs to nobody, as with
// the agents in NETWORK.
proto::Device device(std::uint8_t n, std::string name, proto::DeviceKind kind,
                     std::optional<std::string> user = std::nullopt,
                     proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::EndpointId::Array bytes{};
  bytes.fill(n);
  proto::Device entry;
  entry.id = proto::EndpointId(bytes);
  entry.name = std::move(name);
  entry.kind = kind;
  entry.user = std::move(user);
  entry.status = status;
  return entry;
}

// `allow` is a bit mask: SHELL | READ is 2 | 4 = 6, and 0 makes a rule that matches devices but
// permits nothing.
template <class From, class To> proto::RuleSpec rule(From from, To to, std::uint8_t allow) {
  return {Selector{std::move(from)}, Selector{std::move(to)}, proto::Permissions{allow}};
}

// Three agents and one client. The client is in the list so that the tests notice when something
// that is no machine gets counted as one.
const std::vector<proto::Device> NETWORK{
    device(1, "web-1", proto::DeviceKind::Agent), device(2, "db", proto::DeviceKind::Agent),
    device(3, "nas", proto::DeviceKind::Agent),
    device(4, "bob-laptop", proto::DeviceKind::Client, "bob@x.org")};
const proto::Device ANN_LAPTOP = device(10, "ann-laptop", proto::DeviceKind::Client, "ann@x.org");
const proto::Device ANN_OLD_PHONE = device(11, "ann-old-phone", proto::DeviceKind::Client,
                                           "ann@x.org", proto::DeviceStatus::Expired);
const std::string LOSE_ALL = "You lose access to every machine, and your open terminals end. You "
                             "stay an admin, so you can still add a rule that gives it back.";
const std::string NOBODY =
    "Nobody loses anything: no one matches it now, or other rules allow the same.";

TEST(ConfirmationBodies, TheRuleChangeSaysWhatThePersonAndOthersLose) {
  const std::vector<proto::Device> ann{ANN_LAPTOP, ANN_OLD_PHONE};
  // A name from another device, shown as it is.
  const std::vector<PersonDevices> people{{"Ann", ann}, {"Bob {} 100%s", {NETWORK[3]}}};
  const proto::RuleSpec ann_everywhere = rule(Selector::User{"ann@x.org"}, Selector::Any{}, SHELL);
  const proto::RuleSpec old_phone_everywhere =
      rule(Selector::Device{"ann-old-phone"}, Selector::Any{}, SHELL);
  struct Case {
    const char* what;
    std::vector<proto::RuleSpec> now;
    std::vector<proto::RuleSpec> after;
    // Empty when the person confirming loses nothing; `colour` is empty in the same cases.
    std::optional<std::string> note;
    std::optional<kit::Colour> colour;
    std::vector<std::string> losers;
  };
  // In the second case Ann goes from shells and files on three machines to shells on web-1 alone.
  // So she loses only files on web-1 but both on db and nas, and the note is amber because
  // something remains. In the third case the rule that stays names only her expired phone, which
  // counts as no access, so the note is the red one.
  const Case cases[] = {
      {"the only rule that gives the person access goes",
       {ann_everywhere},
       {},
       LOSE_ALL,
       kit::RED,
       {"Ann"}},
      {"another rule still gives shells on one machine",
       {rule(Selector::User{"ann@x.org"}, Selector::Any{}, SHELL | READ),
        rule(Selector::User{"ann@x.org"}, Selector::Device{"web-1"}, SHELL)},
       {rule(Selector::User{"ann@x.org"}, Selector::Device{"web-1"}, SHELL)},
       "You will no longer be able to read files on web-1, or open shells and read files on db "
       "and nas.",
       kit::AMBER,
       {"Ann"}},
      {"only an expired device of the person keeps a rule",
       {ann_everywhere, old_phone_everywhere},
       {old_phone_everywhere},
       LOSE_ALL,
       kit::RED,
       {"Ann"}},
      {"a rule nobody is matched by now",
       {rule(Selector::Tag{"ghost"}, Selector::Any{}, SHELL), ann_everywhere},
       {ann_everywhere},
       std::nullopt,
       std::nullopt,
       {}},
      {"a rule that only others lose",
       {rule(Selector::User{"bob@x.org"}, Selector::Device{"nas"}, READ), ann_everywhere},
       {ann_everywhere},
       std::nullopt,
       std::nullopt,
       {"Bob {} 100%s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RuleChange change{
        .sentence = {"Ann", "open shells", " on ", "all machines"},
        .rules_now = c.now,
        .rules_after = c.after,
        .machines = NETWORK,
        .own_devices = ann,
        .people = people,
    };
    // Compares the whole list, so a name too many fails as well as a missing one.
    EXPECT_EQ(rule_change_losers(change), c.losers);
    HeadlessUi ui({1400, 600});
    bool remove = false;
    ui.frame([&] {
      show_rule_change_body(change, [&] {
        remove = kit::add_filled_button(kit::NO_ICON, "Remove", kit::PRIMARY_BUTTON).clicked;
      });
    });
    // The last piece of the sentence serves as its anchor: what must stand below the sentence is
    // measured from here.
    const auto sentence = ui.find_text("all machines");
    const auto button = ui.find_text("Remove");
    ASSERT_TRUE(sentence && button);
    EXPECT_LT(sentence->max.y, button->min.y);
    if (c.note) {
      const auto note = ui.find_text(*c.note);
      ASSERT_TRUE(note);
      EXPECT_EQ(note->colour, *c.colour);
      EXPECT_GT(note->min.y, sentence->max.y);
    }
    // An empty note equals no string, so this also demands that the sentence is absent where Ann
    // loses nothing.
    EXPECT_EQ(ui.find_text(LOSE_ALL).has_value(), c.note == LOSE_ALL);
    // Holds in both directions: amber must be drawn in the partial loss and nowhere in the other
    // cases.
    EXPECT_EQ(ui.bounds_of(kit::AMBER).has_value(), c.colour == kit::AMBER);
    const auto at_once = ui.find_text("Loses access at once:");
    EXPECT_EQ(at_once.has_value(), !c.losers.empty());
    for (const std::string& name : c.losers) {
      // The last one: the rule's sentence may name the person too.
      const auto all = ui.find_texts(name);
      // Stops before `back()` is called on an empty list or `at_once` is read without a value.
      ASSERT_TRUE(!all.empty() && at_once) << name;
      const auto shown = std::optional(all.back());
      EXPECT_GT(shown->min.y, at_once->max.y);
      EXPECT_LT(shown->max.y, button->min.y);
    }
    const auto nobody = ui.find_text(NOBODY);
    // Two things must hold together: no note for Ann and no losers. The ghost rule meets both; the
    // rule for Bob has no note either, but lists him, so the sentence must stay away.
    EXPECT_EQ(nobody.has_value(), !c.note && c.losers.empty());
    if (nobody) {
      EXPECT_EQ(nobody->colour, kit::MUTED);
    }
  }
}

TEST(ConfirmationBodies, OnlyLiveAppDevicesOfThePersonKeepAMachineReached) {
  // For Ann's laptop this gives 1: web-1 counts, while the other two rules match her and add
  // nothing.
  const std::vector<proto::RuleSpec> after{
      rule(Selector::User{"ann@x.org"}, Selector::Device{"web-1"}, SHELL),
      rule(Selector::Any{}, Selector::Device{"db"}, 0),
      rule(Selector::Any{}, Selector::Device{"bob-laptop"}, READ)};
  struct Case {
    const char* what;
    std::vector<proto::Device> own;
    std::size_t reached;
  };
  // Differs from ANN_LAPTOP in the status alone, so the case shows that Pending still counts where
  // Expired does not.
  proto::Device pending = ANN_LAPTOP;
  pending.status = proto::DeviceStatus::Pending;
  const Case cases[] = {
      // db's rule gives no permission; bob-laptop is no machine.
      {"an active laptop", {ANN_LAPTOP}, 1},
      {"an expired phone", {ANN_OLD_PHONE}, 0},
      {"a laptop waiting for approval, whose key has not expired", {pending}, 1},
      {"a machine of the person's own",
       {device(12, "ann-box", proto::DeviceKind::Agent, "ann@x.org")},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `rules_now` stays empty: the count rests on the rules that remain after the change.
    const RuleChange change{.rules_after = after, .machines = NETWORK, .own_devices = c.own};
    EXPECT_EQ(machines_still_reached(change), c.reached);
  }
}

TEST(ConfirmationBodies, TheFailureOfTheLastAttemptStandsInItsRedBoxAsItCame) {
  const std::vector<proto::Device> ann{ANN_LAPTOP};
  // No device carries the tag, so the body shows the NOBODY sentence, a fixed text below which the
  // error can be looked for.
  const std::vector<proto::RuleSpec> now{rule(Selector::Tag{"ghost"}, Selector::Any{}, SHELL)};
  RuleChange change{.sentence = {"Devices tagged ghost", "open shells", " on ", "all machines"},
                    .rules_now = now,
                    .machines = NETWORK,
                    .own_devices = ann};
  HeadlessUi ui({1400, 600});
  // Captures `change` by reference, so an error set between two frames appears in the next one.
  const auto page = [&] {
    show_rule_change_body(change, [] { ImGui::TextUnformatted("Remove"); });
  };
  ui.frame(page);
  // Shows that nothing else on this page is red; the button is plain text here, so it brings no
  // colour of its own.
  EXPECT_FALSE(ui.bounds_of(kit::RED));
  change.error = "the control plane refused: {} 100%s";
  ui.frame(page);
  const auto error = ui.find_text("the control plane refused: {} 100%s");
  const auto nobody = ui.find_text(NOBODY);
  const auto button = ui.find_text("Remove");
  ASSERT_TRUE(error && nobody && button);
  EXPECT_EQ(error->colour, kit::RED);
  EXPECT_GT(error->min.y, nobody->max.y);
  EXPECT_LT(error->max.y, button->min.y);
}

TEST(ConfirmationBodies, TheCompanySignInFieldsHaveTheirCaptionsAndHints) {
  struct Case {
    // Both fields share this signature, which lets one loop check them through a plain function
    // pointer.
    kit::Response (*field)(std::string&);
    const char* caption;
    const char* hint;
  };
  const Case cases[] = {
      {add_redirect_port_field, "Redirect port", "any"},
      {add_domain_hint_field, "Domain hint", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    HeadlessUi ui;
    std::string text;
    const auto page = [&] {
      c.field(text);
    };
    ui.frame(page);
    const auto caption = ui.find_text(c.caption);
    const auto hint = ui.find_text(c.hint);
    ASSERT_TRUE(caption && hint);
    EXPECT_EQ(caption->colour, kit::MUTED);
    EXPECT_LT(caption->max.y, hint->min.y) << "the caption stands above the field";
    // Changes the string behind the field instead of typing, so neither focus nor key presses are
    // needed. The domain field gets the same digits, since only emptiness matters to the hint.
    text = "8400";
    ui.frame(page);
    EXPECT_FALSE(ui.find_text(c.hint)) << "the hint only while the field is empty";
    EXPECT_TRUE(ui.find_text("8400"));
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test

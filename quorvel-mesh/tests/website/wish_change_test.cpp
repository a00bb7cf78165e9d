/*
 * Runs describe_wish_change on wishes against the network that office_context builds, and checks
 * the sentences a person would read before saying yes, or the one sentence that refuses. The call
 * yields either a ChangeDescription or a ChangeRefused, so the tests first ask which of the two
 * they hold and then compare its texts. A described change of the rules is also written into the
 * draft inside the context, so a context is used up by such a call and the table tests build a new
 * one per row. The last tests look at what the big table leaves out: the draft, the ticket with
 * its secret, and the device let in.
 */
#include "quorvel/mesh/website/wish_change.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "wish_plan_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::WishChange;
using testing::code_of;
using testing::gave_itself;
using testing::id_of;
using testing::laptop_keys;
using testing::NAS;
using testing::office_context;
using testing::PHONE;
using testing::wish_of;

// One fixed value takes the place of a random secret, so a test can demand the exact ticket back.
// It is handed to each call, also for wishes that make no ticket.
const Bytes32 SECRET = [] {
  Bytes32 secret;
  secret.fill(0x42);
  return secret;
}();

// The id that waiting_device gives to its devices. Approve{DESK} finds a device just when the
// context was built with one waiting; with an empty list the same wish is refused.
const EndpointId DESK = id_of(0x40);

proto::Waiting waiting_device(std::string name, proto::Place place,
                              std::optional<std::string> email, std::string os = "Linux") {
  proto::Waiting device;
  device.id = DESK;
  device.name = std::move(name);
  device.place = place;
  device.email = std::move(email);
  device.info.os = std::move(os);
  return device;
}

// The parts of a ChangeDescription that the table compares. The ticket and let_in are not among
// them; tests of their own look at those.
struct Described {
  std::string title;
  // Extra lines under the title, compared in order: first what identifies a device, then warnings
  // such as one about letters that are not plain.
  std::vector<std::string> lines;
  // True in the rows where somebody or something gains an admin's power, and where an admin's
  // device is removed. Removing the member Bo or the machine nas leaves it false.
  bool stands_out = false;
  // What is said once the change is made. It stays empty for updates and for the update channel.
  std::string after;
};

// One row of the table. The waiting list comes last and has a default, so that rows which let
// nobody in can leave it out.
struct Case {
  std::string name;
  WishChange change;
  // Either what is shown, or the refusal.
  std::optional<Described> want;
  // Compared just when want is empty. Rows that expect a description put "" here, and that text is
  // not looked at.
  std::string refusal;
  std::vector<proto::Waiting> waiting = {};
};

TEST(DescribeWishChange, ShowsEveryKindAndItsRefusals) {
  // The expected lines that identify a device come from the same fixture helper for each device,
  // so their wording is kept in one place and not repeated in the rows.
  const std::string nas = gave_itself("nas", NAS);
  const std::string phone = gave_itself("phone", PHONE);
  // Shared by the rows for tags and for updates. In the update row NAS is known and only the
  // second id is not, which shows that one unknown computer refuses the whole wish and does not
  // just drop out of the list.
  const std::string unknown = "the device with the code " + code_of(id_of(0x77)) +
                              " is not in this network, as far as this device knows";
  const std::string desk_code = code_of(DESK);
  // Durations are told in the largest unit that divides them: 7200 seconds are 2 hours, 86400 are
  // 1 day, 60 are 1 minute, but 90 stay 90 seconds. Zero means no end for a key, and no removal by
  // age for the settings. The longest age is a limit of 64 bits: 213503982334601 days are
  // 18446744073709526400 seconds, which still fits below 2^64, and one day more does not. A key
  // for a machine ignores the wished role, so Admin with reuse is fine there, while the same pair
  // is refused for a person's device.
  const std::vector<Case> cases = {
      {"an access rule", wish_of(WishChange::AddRule{"user:bo@example.org", "nas", "read", ""}),
       Described{"New rule: bo@example.org may use read on nas", {}, false, "Rule 12 works now."},
       ""},
      {"a rule for ports", wish_of(WishChange::AddRule{"user:bo@example.org", "nas", "", "443"}),
       Described{
           "New rule: bo@example.org may reach ports 443 on nas", {}, false, "Rule 12 works now."},
       ""},
      {"a rule that is neither", wish_of(WishChange::AddRule{"user:bo@example.org", "nas", "", ""}),
       std::nullopt, "choose either what is allowed or ports"},
      {"removing an access rule", wish_of(WishChange::RemoveRule{3}),
       Described{
           "Remove rule 3: bo@example.org may use exec on nas", {}, false, "Rule 3 was removed."},
       ""},
      {"removing a rule for ports", wish_of(WishChange::RemoveRule{6}),
       Described{"Remove rule 6: bo@example.org may reach ports 80 on tag:web",
                 {},
                 false,
                 "Rule 6 was removed."},
       ""},
      {"removing a rule between machines", wish_of(WishChange::RemoveRule{7}),
       Described{"Remove rule 7: machine nas -> machine tag:web: ports 22",
                 {},
                 false,
                 "Rule 7 was removed."},
       ""},
      {"removing no rule", wish_of(WishChange::RemoveRule{99}), std::nullopt,
       "there is no rule 99"},
      {"a tag given", wish_of(WishChange::Tags{NAS, {"web"}, {}}),
       Described{"The machine nas gets the tag web", {nas}, false, "nas has web now."}, ""},
      {"tags given and taken", wish_of(WishChange::Tags{NAS, {"web", "db"}, {"old"}}),
       Described{"The machine nas gets the tags web, db and loses the tag old",
                 {nas},
                 false,
                 "nas has db, web now."},
       ""},
      {"no tags", wish_of(WishChange::Tags{NAS, {}, {}}), std::nullopt,
       "there are no tags to change"},
      {"tags of an unknown device", wish_of(WishChange::Tags{id_of(0x77), {"web"}, {}}),
       std::nullopt, unknown},
      {"a role that stays", wish_of(WishChange::SetRole{"bo@example.org", MemberRole::Member}),
       Described{"Bo (bo@example.org) is a member already. Nothing changes",
                 {},
                 false,
                 "bo@example.org is a member now."},
       ""},
      {"a new admin", wish_of(WishChange::SetRole{" BO@example.org ", MemberRole::Admin}),
       Described{"Bo (bo@example.org) becomes an admin, with all their devices",
                 {},
                 true,
                 "bo@example.org is an admin now."},
       ""},
      {"an admin no more", wish_of(WishChange::SetRole{"ann@example.org", MemberRole::Member}),
       std::nullopt, "you cannot remove your own admin role; ask another admin"},
      {"the role of a stranger",
       wish_of(WishChange::SetRole{"carl@example.org", MemberRole::Admin}), std::nullopt,
       "carl@example.org is not in this network, as far as this device knows"},
      {"a member removed", wish_of(WishChange::RemovePerson{"bo@example.org"}),
       Described{
           "Remove Bo (bo@example.org), with tablet", {}, false, "bo@example.org was removed."},
       ""},
      {"this device removed", wish_of(WishChange::RemoveDevice{laptop_keys().id()}), std::nullopt,
       "this device cannot remove itself"},
      {"a machine removed", wish_of(WishChange::RemoveDevice{NAS}),
       Described{"Remove the machine nas. It can no longer connect to anything",
                 {nas},
                 false,
                 "nas was removed."},
       ""},
      {"an admin's device removed", wish_of(WishChange::RemoveDevice{PHONE}),
       Described{"Remove ann@example.org's device phone, an admin's device. It can no longer "
                 "connect to anything",
                 {phone},
                 true,
                 "phone was removed."},
       ""},
      {"a name server", wish_of(WishChange::Names{proto::NamesPart::Server, true, " 9.9.9.9 ", ""}),
       Described{"Add the name server 9.9.9.9", {}, false, "The settings for names were saved."},
       ""},
      {"names encrypted while computers ask their own servers",
       wish_of(WishChange::EncryptNames{true}), std::nullopt,
       "encryption needs the network's servers to answer all names: otherwise every computer asks "
       "its own"},
      {"a name server that is none",
       wish_of(WishChange::Names{proto::NamesPart::Server, true, "", ""}), std::nullopt,
       "something is missing"},
      {"names without encryption", wish_of(WishChange::EncryptNames{false}),
       Described{"Computers ask for names without encryption",
                 {},
                 false,
                 "The settings for names were saved."},
       ""},
      {"both settings", wish_of(WishChange::Settings{true, 0}),
       Described{"New devices need a yes from an admin. Devices are never removed for not being "
                 "seen",
                 {},
                 false,
                 "The settings were saved."},
       ""},
      {"the longest age that fits", wish_of(WishChange::Settings{std::nullopt, 213503982334601ull}),
       Described{"Devices that were not seen for 213503982334601 days are removed",
                 {},
                 false,
                 "The settings were saved."},
       ""},
      {"an age that does not fit", wish_of(WishChange::Settings{false, 213503982334602ull}),
       std::nullopt, "that is too long"},
      {"no setting", wish_of(WishChange::Settings{}), std::nullopt, "there is nothing to change"},
      {"an invitation", wish_of(WishChange::Invite{"carl@example.org", MemberRole::Member, 7200}),
       Described{"Invite carl@example.org as a member. The invite works once, for 2 hours, and is "
                 "shown here in the app",
                 {},
                 false,
                 "carl@example.org was invited. The invite is shown in the app."},
       ""},
      {"an invitation that makes an admin",
       wish_of(WishChange::Invite{"carl@example.org", MemberRole::Admin, 86400}),
       Described{"Invite carl@example.org as an admin. The invite works once, for 1 day, and is "
                 "shown here in the app",
                 {},
                 true,
                 "carl@example.org was invited. The invite is shown in the app."},
       ""},
      {"an invitation of a look-alike",
       wish_of(WishChange::Invite{"b0@example.org", MemberRole::Member, 60}),
       Described{"Invite b0@example.org as a member. The invite works once, for 1 minute, and "
                 "is shown here in the app",
                 {"b0@example.org looks like bo@example.org, who is somebody else."},
                 false,
                 "b0@example.org was invited. The invite is shown in the app."},
       ""},
      {"an invitation of somebody here",
       wish_of(WishChange::Invite{"bo@example.org", MemberRole::Member, 60}), std::nullopt,
       "bo@example.org is already in this network"},
      {"a key for machines", wish_of(WishChange::CreateKey{true, MemberRole::Admin, true, 0}),
       Described{"A join key for a machine. It works more than once, without end, and is shown "
                 "here in the app",
                 {},
                 false,
                 "A join key was made. It is shown in the app."},
       ""},
      {"a key that makes an admin",
       wish_of(WishChange::CreateKey{false, MemberRole::Admin, false, 90}),
       Described{"A join key for a device that becomes an admin's. It works once, for 90 "
                 "seconds, and is shown here in the app",
                 {},
                 true,
                 "A join key was made. It is shown in the app."},
       ""},
      {"a reusable key that makes an admin",
       wish_of(WishChange::CreateKey{false, MemberRole::Admin, true, 90}), std::nullopt,
       "keys that make admins cannot be reusable"},
      {"a key that is none", wish_of(WishChange::RevokeKey{"abcdef"}), std::nullopt,
       "join key abcdef not found"},
      {"a device let in",
       wish_of(WishChange::Approve{DESK}),
       Described{"Let in desk, a device of ann@example.org on Linux, which becomes an admin's "
                 "device. Compare the code with the one on the device",
                 {gave_itself("desk", DESK)},
                 true,
                 "desk is in the network now."},
       "",
       {waiting_device("desk", proto::Place::App, "ann@example.org")}},
      {"a machine let in",
       wish_of(WishChange::Approve{DESK}),
       Described{"Let in desk, a machine. Compare the code with the one on the device",
                 {gave_itself("desk", DESK)},
                 false,
                 "desk is in the network now."},
       "",
       {waiting_device("desk", proto::Place::Machine, std::nullopt, "")}},
      {"a device with a system in other letters",
       wish_of(WishChange::Approve{DESK}),
       Described{"Let in desk, a network service on Lin\u0443x. Compare the code with the one on "
                 "the device",
                 {gave_itself("desk", DESK),
                  "What it says it runs on, Lin\u0443x, has letters that are not plain ones."},
                 false,
                 "desk is in the network now."},
       "",
       {waiting_device("desk", proto::Place::Service, std::nullopt, "Lin\u0443x")}},
      {"a device that does not wait", wish_of(WishChange::Approve{DESK}), std::nullopt,
       "the device with the code " + desk_code + " does not wait to be let in"},
      {"a device with an address that is not plain",
       wish_of(WishChange::Approve{DESK}),
       std::nullopt,
       "the device with the code " + desk_code +
           " signed in with an address that is not a plain one; let it in in this app",
       {waiting_device("desk", proto::Place::App, "ann\u00e9@example.org")}},
      {"a device with a name of 65 letters",
       wish_of(WishChange::Approve{DESK}),
       std::nullopt,
       "the device with the code " + desk_code +
           " has a name that this app cannot show as it is; let it in in this app",
       {waiting_device(std::string(65, 'd'), proto::Place::App, std::nullopt)}},
      {"a device with two spaces in its name",
       wish_of(WishChange::Approve{DESK}),
       std::nullopt,
       "the device with the code " + desk_code +
           " has a name that this app cannot show as it is; let it in in this app",
       {waiting_device("my  desk", proto::Place::App, std::nullopt)}},
      {"computers to update", wish_of(WishChange::Update{{NAS, PHONE}}),
       Described{"Update the machine nas, ann@example.org's device phone to the newest Quorvel. "
                 "This app asks them itself",
                 {nas, phone},
                 false,
                 ""},
       ""},
      {"no computer to update", wish_of(WishChange::Update{}), std::nullopt,
       "there is no computer to update"},
      {"an unknown computer to update", wish_of(WishChange::Update{{NAS, id_of(0x77)}}),
       std::nullopt, unknown},
      {"the stable channel", wish_of(WishChange::UpdateChannel{proto::UpdateChannel::Stable}),
       Described{"Devices of the network install builds from the stable channel: builds "
                 "promoted after testing",
                 {"Devices never go back to an older build: one on a newer build waits until "
                  "stable passes it."},
                 false,
                 ""},
       ""},
      {"the dev channel", wish_of(WishChange::UpdateChannel{proto::UpdateChannel::Dev}),
       Described{"Devices of the network install builds from the dev channel: every build of main",
                 {},
                 false,
                 ""},
       ""},
  };
  for (const Case& c : cases) {
    // The rows share the assertions below, so a failure would not tell which row it belongs to
    // without this name.
    SCOPED_TRACE(c.name);
    // A new context for each row, because describing a change can alter the draft. With one shared
    // context, the row that removes rule 3 or the machine nas would change what later rows find.
    WishContext context = office_context(c.waiting);
    const DescribedChange got = describe_wish_change(context, c.change, SECRET);
    if (!c.want) {
      const auto* refusal = std::get_if<ChangeRefused>(&got);
      // EXPECT and not ASSERT, so that one wrong row does not end the test and hide the rows after
      // it. Since the test goes on, the pointer needs the check below before it is read.
      EXPECT_NE(refusal, nullptr);
      if (refusal != nullptr) {
        EXPECT_EQ(refusal->text, c.refusal);
      }
      // A refused wish has no title or lines to compare.
      continue;
    }
    const auto* described = std::get_if<ChangeDescription>(&got);
    if (described == nullptr) {
      // A description was wanted but a refusal came. Its text goes into the failure, as it tells
      // which check said no, and the loop goes on with the next row.
      ADD_FAILURE() << std::get<ChangeRefused>(got).text;
      continue;
    }
    // Four separate checks, so that a row with several wrong parts reports them together.
    EXPECT_EQ(described->title, c.want->title);
    EXPECT_EQ(described->lines, c.want->lines);
    EXPECT_EQ(described->stands_out, c.want->stands_out);
    EXPECT_EQ(described->after, c.want->after);
  }
}

// Uses one context for several wishes on purpose: the first three must leave no trace in the
// document, and the fourth must.
TEST(DescribeWishChange, ChangesTheDraftOnlyWhenItIsMade) {
  WishContext context = office_context();
  // A copy, not a reference: the calls below work on context.draft itself, and a reference would
  // compare the draft with itself.
  const RulesDraft before = context.draft;
  // This wish is refused, as it neither gives nor takes a tag. The next two concern updates and
  // the update channel, which are not kept in the document of the rules. The results are dropped
  // here because the table above checks their texts.
  describe_wish_change(context, wish_of(WishChange::Tags{NAS, {}, {}}), SECRET);
  describe_wish_change(context, wish_of(WishChange::Update{{NAS}}), SECRET);
  describe_wish_change(context, wish_of(WishChange::UpdateChannel{}), SECRET);
  // One comparison after three calls is enough, since a change by any of them would still show
  // here.
  EXPECT_EQ(context.draft.document, before.document);

  // The same kind of wish as the first one, now with a tag to give, so the difference in outcome
  // comes from the wish and not from its kind.
  describe_wish_change(context, wish_of(WishChange::Tags{NAS, {"web"}, {}}), SECRET);
  const auto nas = std::ranges::find_if(context.draft.document.devices,
                                        [](const Member& member) { return member.id == NAS; });
  // ASSERT, because the next line reads through the iterator, which must not be done at the end of
  // the list.
  ASSERT_NE(nas, context.draft.document.devices.end());
  EXPECT_EQ(nas->tags, std::vector<std::string>{"web"});
}

// A described invite or join key brings a ticket for the person to pass on, and adds one entry to
// the draft.
TEST(DescribeWishChange, InvitationsAndKeysCarryTheTicketOfTheirSecret) {
  struct TicketCase {
    std::string name;
    WishChange change;
    // The secret, what to do with the ticket, and the start of a command. The command is filled
    // just for the machine key, where the ticket is used in a terminal; the other two tickets are
    // sent or typed into the app.
    WishTicket want;
  };
  const std::vector<TicketCase> cases = {
      {"an invitation",
       wish_of(WishChange::Invite{"carl@example.org", MemberRole::Member, 60}),
       {SECRET, "carl@example.org can join with this invite. Send it to them.", ""}},
      {"a key for machines",
       wish_of(WishChange::CreateKey{true, MemberRole::Member, false, 60}),
       {SECRET, "Run this on the machine, after installing Quorvel.", "quorveld join "}},
      {"a key for a person's device",
       wish_of(WishChange::CreateKey{false, MemberRole::Member, false, 60}),
       {SECRET, "Enter this ticket in the app on the new device.", ""}},
  };
  for (const TicketCase& c : cases) {
    SCOPED_TRACE(c.name);
    WishContext context = office_context();
    // Counted before the call, since the call adds to this list. Invitations and join keys share
    // it, so the same count serves the three rows.
    const std::size_t invites = context.draft.document.invites.size();
    const DescribedChange got = describe_wish_change(context, c.change, SECRET);
    const auto* described = std::get_if<ChangeDescription>(&got);
    // ASSERT ends the whole test here, so later rows are not run after a failure. The lines below
    // read through the pointer.
    ASSERT_NE(described, nullptr);
    // Compares the whole ticket, so the secret must be the very one that was passed in.
    EXPECT_EQ(described->ticket, c.want);
    ASSERT_EQ(context.draft.document.invites.size(), invites + 1);
  }
}

TEST(DescribeWishChange, RevokingAKeyNamesWhoseItWasAndItsMaker) {
  WishContext context = office_context();
  const std::string id = join_key_id_of(context.draft.document.invites[3]);
  const DescribedChange got =
      describe_wish_change(context, wish_of(WishChange::RevokeKey{id}), SECRET);
  const auto* described = std::get_if<ChangeDescription>(&got);
  // The text after << is evaluated just when the assertion fails, so reading the refusal does not
  // get in the way of a described change.
  ASSERT_NE(described, nullptr) << std::get<ChangeRefused>(got).text;
  EXPECT_EQ(described->title,
            "The join key " + id + " for a machine, made by bo@example.org stops working");
  EXPECT_EQ(described->after, "The join key does not work any more.");
}

// The device belongs to Bo, a member, so it does not stand out, unlike the device of the admin Ann
// in the table.
TEST(DescribeWishChange, ALetInDeviceThatWasInBeforeSaysSo) {
  WishContext context =
      office_context({waiting_device("desk", proto::Place::App, "bo@example.org")});
  // The entry for an earlier removal must carry the id of the waiting device, as this is what
  // links the two. It has to be in the draft before the wish is described.
  context.draft.document.removed.push_back({DESK, 1, testing::T0});
  const DescribedChange got =
      describe_wish_change(context, wish_of(WishChange::Approve{DESK}), SECRET);
  const auto* described = std::get_if<ChangeDescription>(&got);
  ASSERT_NE(described, nullptr) << std::get<ChangeRefused>(got).text;
  // The remark about the earlier removal comes after the other lines, so the last one is checked.
  EXPECT_EQ(described->lines.back(), "desk was in the network before, and its access ended.");
  EXPECT_FALSE(described->stands_out);
  // Must hold before let_in is read on the next line. It tells the caller which device the yes is
  // for.
  ASSERT_TRUE(described->let_in);
  EXPECT_EQ(described->let_in->id, DESK);
}

} // namespace
} // namespace quorvel::mesh

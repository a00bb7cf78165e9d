/*
 * Exercises the draft edits for access, port, subnet and exit rules, for approvals, and for
 * run-as, DNS and tag settings. Tests pass people by address; an added rule stores them as "#" and
 * their number, and shown copies turn that back into the address. Rules and approvals of different
 * kinds draw their numbers from the one counter document.next. Tests start from office(), or from
 * office_with_db(), which seals a second machine into it, and edit a RulesDraft in place before
 * seal_and_check turns it into the next Known.
 */
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/mesh/rules/dns_revision.h"
#include "quorvel/mesh/rules/draft/dns_draft_check.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/base/hex.h"

#include "../../rules_draft_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::Place;
using proto::Selector;
using testing::begin;
using testing::expect_refusal;
using testing::id_of;
using testing::NAS;
using testing::office;
using testing::seal_and_check;
using testing::T0;

// Used both as who and as where, in the places where a test is about another part of the rule.
const Selector ANY{Selector::Any{}};
// Nothing is checked here, so tests can also name devices that do not exist, such as ghost.
Selector device(std::string name) {
  return {Selector::Device{std::move(name)}};
}
Selector tag(std::string name) {
  return {Selector::Tag{std::move(name)}};
}
// The text is passed on as it is. Tests use this for addresses with spaces and capitals, and also
// for "#2", the form in which a rule stores Bo.
Selector user(std::string email) {
  return {Selector::User{std::move(email)}};
}

// The address is not cut to the prefix length, so callers pass one whose host bits are already
// zero.
proto::Subnet v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint8_t length) {
  return {proto::Ipv4Address{{a, b, c, d}}, length};
}

// The office with a second machine "db", which carries the tag "web".
Known office_with_db() {
  // The checks here are EXPECT and not ASSERT, because a fatal GoogleTest assertion returns
  // without a value and so cannot stand in a function that returns one.
  const Known known = office();
  RulesDraft draft = begin(known, T0);
  EXPECT_TRUE(admit_device_in_draft(
      draft, {id_of(0x50), "db", Place::Machine, 5, {}, std::nullopt, T0, false}));
  EXPECT_TRUE(set_tags_in_draft(draft, "db", std::vector<std::string>{"web"}, {}));
  return seal_and_check(known, std::move(draft));
}

// The id under which office_with_db() admits db; the two have to stay the same.
const EndpointId DB = id_of(0x50);

// Refused specs are tried on drafts of their own, so the numbering further down starts from the
// untouched document.next.
TEST(AccessRules, AreCheckedThenResolvedAndNumberedFromNext) {
  const Known known = office_with_db();
  struct Case {
    std::string name;
    proto::RuleSpec spec;
    std::string want;
  };
  // A machine named as who is refused, while the accepted rules below name nas and db as where.
  // The ghost rows show that both ends are looked up.
  const std::vector<Case> refused = {
      {"allows nothing", {ANY, ANY, {0}}, std::string(RULE_ALLOWS_NOTHING)},
      {"a role as machines",
       {ANY, {Selector::Role{MemberRole::Member}}, {1}},
       std::string(ROLES_ARE_FOR_CLIENTS)},
      {"a machine by name as who",
       {device("nas"), ANY, {1}},
       "nas is a machine, and machines get ports only: use --port, for ports of other machines"},
      {"an unknown device as who", {device("ghost"), ANY, {1}}, "device ghost not found"},
      {"an unknown device as where", {ANY, device("ghost"), {1}}, "device ghost not found"},
      {"somebody not here",
       {user("cy@example.org"), ANY, {1}},
       "cy@example.org is not in this network"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RulesDraft draft = begin(known);
    expect_refusal(add_rule_to_draft(draft, c.spec), c.want);
  }

  RulesDraft draft = begin(known);
  // A copy taken before rules are added, since each addition moves document.next on.
  const std::uint32_t next = draft.document.next;
  // A tag that only machines carry is a tag all the same.
  auto by_tag = add_rule_to_draft(draft, {tag("web"), device("nas"), {1}});
  // The tag web is carried by db alone, and the rule is still accepted: unlike a machine's own
  // name, a tag is not refused as who.
  ASSERT_TRUE(by_tag) << by_tag.error().message();
  EXPECT_EQ(by_tag->id, next);
  auto by_person = add_rule_to_draft(draft, {user(" Bo@Example.org"), device("db"), {3}});
  ASSERT_TRUE(by_person);
  EXPECT_EQ(*by_person, (proto::Rule{next + 1, {user("#2"), device("db"), {3}}}));
  EXPECT_EQ(draft.document.next, next + 2);
  seal_and_check(known, std::move(draft));
}

// Exactly 64 ranges are accepted at the end of the test, and one more is refused.
TEST(PortRules, TakeAtMost64RangesAndOnlyMachinesAsWhere) {
  const Known known = office_with_db();
  proto::PortRanges ranges;
  // Single ports with a gap between them: 100, 102 and so on up to 100 + 2 * 63 = 226. No two
  // adjoin, so they would remain 64 ranges even if neighbours were joined.
  for (std::uint16_t i = 0; i < 64; ++i) {
    ranges.push_back(
        {static_cast<std::uint16_t>(100 + 2 * i), static_cast<std::uint16_t>(100 + 2 * i)});
  }
  // The 65th range lies apart from the others, so it does add one to the count.
  proto::PortRanges too_many = ranges;
  too_many.push_back({1000, 1000});
  struct Case {
    std::string name;
    proto::PortRuleSpec spec;
    std::string want;
  };
  // A role and a person as where get the same refusal, while an unknown device gets its own. For a
  // machine as who, the message suggests a rule between machines and fills in its name.
  const std::vector<Case> refused = {
      {"no port", {ANY, ANY, {}}, std::string(PORT_RULE_NEEDS_PORT)},
      {"65 ranges", {ANY, ANY, too_many}, std::string(TOO_MANY_PORT_RANGES)},
      {"a role as where",
       {ANY, {Selector::Role{MemberRole::Admin}}, ranges},
       std::string(PORT_RULE_TARGETS)},
      {"a person as where", {ANY, user("bo@example.org"), ranges}, std::string(PORT_RULE_TARGETS)},
      {"a machine as who",
       {device("db"), device("nas"), ranges},
       "db is a machine, and rules for ports are for client devices: add a rule between machines "
       "instead (`qv rule add --from db --to MACHINE --port PORT`)"},
      {"an unknown device as where", {ANY, device("ghost"), ranges}, "device ghost not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RulesDraft draft = begin(known);
    expect_refusal(add_port_rule_to_draft(draft, c.spec), c.want);
  }
  RulesDraft draft = begin(known);
  auto added = add_port_rule_to_draft(draft, {user("bo@example.org"), device("db"), ranges});
  ASSERT_TRUE(added) << added.error().message();
  // The returned rule has the stored form, with Bo as "#2" and all 64 ranges unchanged.
  EXPECT_EQ(added->spec, (proto::PortRuleSpec{user("#2"), device("db"), ranges}));
  seal_and_check(known, std::move(draft));
}

// Numbers are shared by all lists, so a removal has to look in its own list and must not take a
// rule of another kind that has the number.
TEST(RemovingByNumber, TakesTheRuleFromItsOwnListAndShowsItsPeopleByAddress) {
  const Known known = office();
  struct Case {
    std::string name;
    // The removals return different types, so each is wrapped to give one common result.
    std::function<base::Result<void>(RulesDraft&, std::uint64_t)> remove;
    std::uint64_t number;
    std::function<std::size_t(const Document&)> left;
  };
  // Drops the removed rule and keeps only whether the call succeeded, or its error. It takes the
  // result by value, so the error can be moved out.
  const auto gives = [](auto result) -> base::Result<void> {
    if (!result) {
      return std::move(result.error());
    }
    return {};
  };
  // The numbers are those of the office's own rules: 3 is for access, 6 for ports, 7 between
  // machines, 9 for subnets and 11 for exits.
  const std::vector<Case> cases = {
      {"access",
       [&](RulesDraft& d, std::uint64_t n) { return gives(remove_rule_from_draft(d, n)); }, 3,
       [](const Document& d) {
         return d.access.size();
       }},
      {"ports",
       [&](RulesDraft& d, std::uint64_t n) { return gives(remove_port_rule_from_draft(d, n)); }, 6,
       [](const Document& d) {
         return d.ports.size();
       }},
      {"machines",
       [&](RulesDraft& d, std::uint64_t n) { return gives(remove_machine_rule_from_draft(d, n)); },
       7,
       [](const Document& d) {
         return d.machines.size();
       }},
      {"subnets",
       [&](RulesDraft& d, std::uint64_t n) { return gives(remove_subnet_rule_in_draft(d, n)); }, 9,
       [](const Document& d) {
         return d.subnets.rules.size();
       }},
      {"exits", [&](RulesDraft& d, std::uint64_t n) { return gives(remove_exit_in_draft(d, n)); },
       11,
       [](const Document& d) {
         return d.exits.rules.size();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesDraft draft = begin(known);
    // Taken before the refused removal, so the count at the end also shows that the refusal
    // removed nothing.
    const std::size_t before = c.left(draft.document);
    // Number 5 is an access rule; number 8 a subnet approval, which is no rule.
    const std::uint64_t other = c.number == 3 ? 8 : 5;
    // For ports, for example, 5 does exist in the document, but as an access rule, so this removal
    // must not find it.
    expect_refusal(c.remove(draft, other), "rule " + std::to_string(other) + " not found");
    ASSERT_TRUE(c.remove(draft, c.number));
    EXPECT_EQ(c.left(draft.document), before - 1);
    seal_and_check(known, std::move(draft));
  }
  RulesDraft draft = begin(known);
  auto removed = remove_port_rule_from_draft(draft, 6);
  ASSERT_TRUE(removed);
  // The document holds this person as a number, and the removed rule comes back with the address,
  // ready to be shown.
  EXPECT_EQ(removed->spec.from, user("bo@example.org"));
  EXPECT_EQ(draft.document.ports, std::vector<proto::PortRule>{});
}

// An approval is for a pair of machine and subnet. The same pair again returns the approval that
// is there, while another machine with the same subnet gets its own.
TEST(Subnets, AreApprovedOnceBehindMachinesOutsideTheNetworksOwnAddresses) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  const proto::Subnet lan = v4(10, 1, 0, 0, 16);
  const std::uint32_t next = draft.document.next;
  auto first = approve_machine_subnet_in_draft(draft, NAS, lan);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, next);
  auto again = approve_machine_subnet_in_draft(draft, NAS, lan);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Only the first of the two calls used a number.
  EXPECT_EQ(draft.document.next, next + 1);
  auto second_machine = approve_machine_subnet_in_draft(draft, DB, lan);
  ASSERT_TRUE(second_machine);
  EXPECT_EQ(second_machine->id, next + 1);

  struct Case {
    std::string name;
    EndpointId machine;
    proto::Subnet subnet;
    std::string want;
  };
  const std::vector<Case> refused = {
      {"around the network's block", NAS, v4(198, 18, 0, 0, 16),
       "this network's own addresses are in 198.18.0.0/16; machines are reached by their names"},
      {"inside it", NAS, v4(198, 18, 17, 0, 24),
       "this network's own addresses are in 198.18.17.0/24; machines are reached by their names"},
      {"inside the IPv6 prefix",
       NAS,
       {proto::Ipv6Address{{0xfd, 1, 2, 3, 4, 5, 0, 7}}, 64},
       "this network's own addresses are in fd01:203:405:7::/64; machines are reached by their "
       "names"},
      {"reserved", NAS, v4(127, 0, 0, 0, 8),
       proto::explain_reserved_network(v4(127, 0, 0, 0, 8)).error().message()},
      {"behind a person's device", testing::TABLET, lan, std::string(SUBNET_NEEDS_MEMBER_MACHINE)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RulesDraft attempt = begin(known);
    expect_refusal(approve_machine_subnet_in_draft(attempt, c.machine, c.subnet), c.want);
  }

  auto rule = add_subnet_rule_to_draft(draft, {user("bo@example.org"), lan, {{22, 22}}});
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->spec.from, user("#2"));
  // Unlike an approval, a subnet rule needs at least one range of ports.
  expect_refusal(add_subnet_rule_to_draft(draft, {ANY, lan, {}}), SUBNET_RULE_NEEDS_PORT);
  expect_refusal(add_subnet_rule_to_draft(draft, {device("ghost"), lan, {{22, 22}}}),
                 "device ghost not found");
  // A /32 is a single address, so the message shows it without a length.
  expect_refusal(add_subnet_rule_to_draft(draft, {ANY, v4(198, 18, 16, 5, 32), {{22, 22}}}),
                 "this network's own addresses are in 198.18.16.5; machines are reached by their "
                 "names");
  // The shown copy has the address where the draft keeps "#2"; approvals name no person and are
  // the same in both.
  const Subnets shown = shown_subnets_of_draft(draft);
  EXPECT_EQ(shown.rules.back().spec.from, user("bo@example.org"));
  EXPECT_EQ(shown.approved, draft.document.subnets.approved);
  seal_and_check(known, std::move(draft));
}

// The limit counts approvals of the whole network, the office's own included, so the loop starts
// at the number already there.
TEST(Subnets, AtMost500AreApproved) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  for (std::size_t i = draft.document.subnets.approved.size(); i < MAX_SUBNET_APPROVALS; ++i) {
    ASSERT_TRUE(approve_machine_subnet_in_draft(
        draft, DB,
        v4(10, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i), 0, 24)));
  }
  // This subnet is new and would be one too many. The one after it was approved in the loop, so an
  // existing approval is looked up before the limit is applied.
  expect_refusal(approve_machine_subnet_in_draft(draft, DB, v4(11, 0, 0, 0, 24)),
                 AT_MOST_500_SUBNETS);
  // The same approval still is the one there.
  EXPECT_TRUE(approve_machine_subnet_in_draft(draft, DB, v4(10, 0, 1, 0, 24)));
}

// Order counts between machines that carry the same subnet, and moving one first must not disturb
// approvals of other subnets.
TEST(Subnets, AnApprovalMovesAheadOfTheOthersOfItsSubnetOnly) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  // A third machine, so that the subnet has more than two approvals and the order of those left
  // behind can be seen.
  const EndpointId gateway = id_of(0x51);
  ASSERT_TRUE(admit_device_in_draft(
      draft, {gateway, "gw", Place::Machine, std::nullopt, {}, std::nullopt, T0, false}));
  const proto::Subnet s = v4(10, 9, 0, 0, 16);
  // Removes the office's own approval, so that order() below lists just the four made here.
  draft.document.subnets.approved.clear();
  std::vector<std::uint64_t> ids;
  for (const auto& [machine, subnet] : std::vector<std::pair<EndpointId, proto::Subnet>>{
           {NAS, s}, {DB, s}, {NAS, v4(10, 8, 0, 0, 16)}, {gateway, s}}) {
    auto approved = approve_machine_subnet_in_draft(draft, machine, subnet);
    ASSERT_TRUE(approved) << approved.error().message();
    ids.push_back(approved->id);
  }
  // Before the move the order is nas, db, nas with the other subnet, then gw. The last one goes
  // ahead of the first approval of its own subnet.
  auto moved = move_subnet_approval_first(draft, ids[3]);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->machine, gateway);
  // Reads the draft anew on each call, so it can be used after the move and again after the
  // removal.
  const auto order = [&] {
    std::vector<std::uint64_t> got;
    for (const Approval& approval : draft.document.subnets.approved) {
      got.push_back(approval.id);
    }
    return got;
  };
  // The one of another subnet keeps its place after them.
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{ids[3], ids[0], ids[1], ids[2]}));
  // 5 is the number of an access rule, so it is not found among approvals.
  expect_refusal(move_subnet_approval_first(draft, 5),
                 "there is no approved subnet with the number 5");
  auto removed = remove_approved_subnet_by_number(draft, ids[1]);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->machine, DB);
  expect_refusal(remove_approved_subnet_by_number(draft, ids[1]),
                 "there is no approved subnet with the number " + std::to_string(ids[1]));
  // Removal closes the gap and leaves the rest in order.
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{ids[3], ids[0], ids[2]}));
  seal_and_check(known, std::move(draft));
}

// Exits follow the pattern of subnets, approved once and ordered, but an exit rule names the
// machine it goes through.
TEST(Exits, AreMachinesApprovedOnceWithRulesThatGoThroughMachines) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  auto db = approve_exit_in_draft(draft, DB);
  ASSERT_TRUE(db);
  // One is nas, which the office had approved with the number 10, and the other is db.
  EXPECT_EQ(draft.document.exits.approved.size(), 2u);
  // Approving db again returns the same approval, number included.
  EXPECT_EQ(*approve_exit_in_draft(draft, DB), *db);
  expect_refusal(approve_exit_in_draft(draft, testing::PHONE), EXIT_NEEDS_MEMBER_MACHINE);
  auto rule = add_exit_rule_to_draft(draft, {user("bo@example.org"), device("db")});
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->spec, (ExitRuleSpec{user("#2"), device("db")}));
  expect_refusal(add_exit_rule_to_draft(draft, {ANY, device("tablet")}),
                 "tablet is not a machine; only machines are exits");
  expect_refusal(add_exit_rule_to_draft(draft, {device("ghost"), device("db")}),
                 "device ghost not found");
  EXPECT_EQ(shown_exits_of_draft(draft).rules.back().spec.from, user("bo@example.org"));
  auto moved = move_exit_approval_first(draft, db->id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(draft.document.exits.approved.front(), *db);
  // 10 is the office's own approval of nas; with it gone, the db approval moved ahead above is the
  // only one left.
  auto nas = remove_approved_exit_by_number(draft, 10);
  ASSERT_TRUE(nas);
  EXPECT_EQ(nas->machine, NAS);
  EXPECT_EQ(draft.document.exits.approved, std::vector<ExitApproval>{*db});
  seal_and_check(known, std::move(draft));

  // Fills the list directly, because the made-up ids belong to no device here. This draft is
  // therefore never sealed.
  RulesDraft full = begin(known);
  // nas is there already, so i runs from 1 to 99 and the ids from 0x81 to 0xe3. They stay within
  // one byte and do not meet db's 0x50.
  for (std::uint8_t i = 1; full.document.exits.approved.size() < MAX_EXIT_APPROVALS; ++i) {
    full.document.exits.approved.push_back({1000u + i, id_of(static_cast<std::uint8_t>(0x80 + i))});
  }
  expect_refusal(approve_exit_in_draft(full, DB), AT_MOST_100_EXITS);
  // nas is approved already, so a full list does not refuse it.
  EXPECT_TRUE(approve_exit_in_draft(full, NAS));
  // 7 is the number of a rule between machines, not of an exit.
  expect_refusal(remove_approved_exit_by_number(full, 7),
                 "there is no approved exit with the number 7");
  EXPECT_TRUE(remove_approved_exit_by_number(full, 10));
  // The approval was removed just above, so it can no longer be moved.
  expect_refusal(move_exit_approval_first(full, 10),
                 "there is no approved exit with the number 10");
}

TEST(RunAs, ChangesTheSettingOfMachinesHere) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  // The use that follows refers to this account by name, on the same draft.
  auto account = set_run_as_in_draft(
      draft, {proto::RunAsEdit::Account{
                 "backup", proto::AccountSetting{proto::AccountSetting::NoPassword{".\\backup"}}}});
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(*account, "account backup is .\\backup (no password: this machine only)");
  auto use = set_run_as_in_draft(
      draft, {proto::RunAsEdit::Use{
                 {proto::RunAsScope::Machine{DB}}, {}, std::optional<std::string>{"backup"}}});
  ASSERT_TRUE(use) << use.error().message();
  EXPECT_NE(use->find("db"), std::string::npos);
  const auto policy = proto::decode_run_as_policy(draft.document.run_as);
  ASSERT_TRUE(policy);
  // The office had one use, for nas, and the one for db is added to it.
  EXPECT_EQ(policy->uses.size(), 2u);
  seal_and_check(known, std::move(draft));

  RulesDraft refused = begin(known);
  // The tablet is a device of this network but not a machine, and only machines can have such a
  // setting.
  expect_refusal(set_run_as_in_draft(
                     refused, {proto::RunAsEdit::Use{{proto::RunAsScope::Machine{testing::TABLET}},
                                                     {},
                                                     std::optional<std::string>{}}}),
                 proto::NO_MACHINE_OF_NETWORK);
  // The account backup was made on the other draft; this one starts from known, which has none.
  expect_refusal(set_run_as_in_draft(refused, {proto::RunAsEdit::Account{"backup", std::nullopt}}),
                 "there is no account backup");
  // Bytes that cannot be read as a setting are refused as a newer one, and the edit does not start
  // over from an empty setting.
  refused.document.run_as = {0xff};
  expect_refusal(set_run_as_in_draft(refused, {proto::RunAsEdit::NewPassword{"backup"}}),
                 proto::NEWER_RUN_AS_SETTING);
}

// 53 is the standard port for unencrypted DNS.
proto::DnsServer plain(proto::IpAddress address) {
  return {proto::DnsServer::Plain{{address, 53}}};
}

// The revision is computed from the settings themselves, so equal settings have equal revisions
// whenever they are set.
TEST(DnsSettings, AreCheckedAgainstTheNetworkAndCarryTheirRevision) {
  const Known known = office_with_db();
  RulesDraft draft = begin(known);
  proto::DnsSettings settings;
  settings.servers = {plain(proto::Ipv4Address{{192, 0, 2, 53}})};
  // A valid record: its name ends in the network's domain, is not the name of a device, and leads
  // to a machine.
  settings.records = {{"wiki.office.quorvel", {proto::DnsTarget::Machine{"db"}}}};
  auto state = set_dns_settings_in_draft(draft, settings);
  ASSERT_TRUE(state) << state.error().message();
  // The returned settings are those in the document, and the revision belongs to them rather than
  // to what was passed in.
  EXPECT_EQ(state->settings, draft.document.dns);
  EXPECT_EQ(state->revision, dns_settings_revision(draft.document.dns));
  const Known next = seal_and_check(known, std::move(draft));
  // The same settings again: the same revision.
  RulesDraft same = begin(next);
  auto again = set_dns_settings_in_draft(same, next.document.dns);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, state->revision);

  struct Case {
    std::string name;
    std::function<void(proto::DnsSettings&)> change;
    std::string want;
  };
  // Each change breaks one rule on top of settings that were accepted. The IPv4-mapped row shows
  // that an IPv6 spelling of the resolver's address is recognised, and the message gives it as
  // IPv4. The last two rows tell devices apart: the tablet's name is taken although it is no
  // machine, and the phone cannot be a target for that reason.
  const std::vector<Case> cases = {
      {"the network's own resolver",
       [](proto::DnsSettings& s) { s.servers = {plain(proto::Ipv4Address{{198, 18, 31, 254}})}; },
       "198.18.31.254 is Quorvel's own answer to names, so it would ask itself"},
      {"the resolver as an IPv4-mapped address",
       [](proto::DnsSettings& s) {
         s.servers = {plain(
             proto::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 31, 254}})};
       },
       "198.18.31.254 is Quorvel's own answer to names, so it would ask itself"},
      {"a server inside the network while encrypted",
       [](proto::DnsSettings& s) {
         // Encryption is what makes this server wrong: its address is inside the network, which
         // cannot be reached before there is a connection.
         s.encrypted = true;
         s.servers = {{proto::DnsServer::Tls{"dns.example.org",
                                             {proto::Ipv4Address{{198, 18, 16, 9}}, 853}}}};
       },
       "tls://dns.example.org@198.18.16.9 is inside the private network, and there would be no "
       "names before it is connected"},
      {"the network's domain as an earlier one",
       [](proto::DnsSettings& s) { s.old_domains = {{"office", T0 + 30 * testing::DAY}}; },
       "office.quorvel is the network's domain, and cannot be an earlier one too"},
      {"a name under another domain",
       [](proto::DnsSettings& s) {
         s.records = {{"wiki.home.quorvel", {proto::DnsTarget::Machine{"db"}}}};
       },
       "wiki.home.quorvel is not a name of this network: those end in office.quorvel"},
      {"a record named after a device",
       [](proto::DnsSettings& s) {
         s.records = {{"tablet.office.quorvel", {proto::DnsTarget::Machine{"db"}}}};
       },
       "tablet.office.quorvel is already the name of a device"},
      {"a record to a person's device",
       [](proto::DnsSettings& s) {
         s.records = {{"wiki.office.quorvel", {proto::DnsTarget::Machine{"phone"}}}};
       },
       "there is no machine called phone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesDraft attempt = begin(next);
    proto::DnsSettings changed = next.document.dns;
    c.change(changed);
    expect_refusal(set_dns_settings_in_draft(attempt, changed), c.want);
    // A refused change leaves the settings in the draft as they were.
    EXPECT_EQ(attempt.document.dns, next.document.dns);
  }

  // Settings that use nothing of the later part are signed as an older writer's would be: the
  // revision is the one every device computes, and setting them again changes nothing.
  proto::DnsSettings only_servers;
  only_servers.servers = settings.servers;
  RulesDraft plain_draft = begin(known);
  auto plain_state = set_dns_settings_in_draft(plain_draft, only_servers);
  ASSERT_TRUE(plain_state);
  const Known plain_known = seal_and_check(known, std::move(plain_draft));
  EXPECT_EQ(plain_state->revision, dns_settings_revision(plain_known.document.dns));
  RulesDraft plain_again = begin(plain_known);
  ASSERT_TRUE(set_dns_settings_in_draft(plain_again, only_servers));
  auto unchanged = sign_rules_draft(std::move(plain_again), &plain_known, testing::laptop_keys());
  // Two levels: the outer result says that signing did not fail, the inner empty value that there
  // was nothing new to sign.
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, std::nullopt);

  // A record the settings held already is not looked at again.
  RulesDraft held = begin(next);
  // db was admitted last, so it is at the back; the check of its name guards that assumption.
  Member& db = held.document.devices.back();
  ASSERT_EQ(db.name, "db");
  // Now the record wiki.office.quorvel has the name of a device, and its target db no longer
  // exists. Either would refuse a new record, but old and new settings are the same here, so it
  // passes.
  db.name = "wiki";
  EXPECT_TRUE(check_dns_name_target(next.document.dns, next.document.dns, held.document.devices));
}

TEST(Tags, AreCheckedSortedAndKeptOnce) {
  const Known known = office();
  RulesDraft draft = begin(known);
  // web is given twice and out of order, and the result holds it once, sorted after backup.
  const std::vector<std::string> add = {"web", "backup", "web"};
  const std::vector<std::string> none;
  auto nas = set_tags_in_draft(draft, "nas", add, none);
  ASSERT_TRUE(nas) << nas.error().message();
  EXPECT_EQ(nas->tags, (std::vector<std::string>{"backup", "web"}));
  // The device is given by id this time. One call both adds and removes, and adding a tag that is
  // already there does not double it.
  auto again = set_tags_in_draft(draft, NAS.to_string(), std::vector<std::string>{"web"},
                                 std::vector<std::string>{"backup"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tags, std::vector<std::string>{"web"});
  seal_and_check(known, std::move(draft));

  RulesDraft refused = begin(known);
  expect_refusal(set_tags_in_draft(refused, "nas", std::vector<std::string>{"Web"}, none),
                 "invalid tag Web: use 1-32 lower-case letters, digits or dashes");
  // Tags to be removed are checked for their form as well, not only those to be added.
  expect_refusal(set_tags_in_draft(refused, "nas", none, std::vector<std::string>{"-x"}),
                 "invalid tag -x: use 1-32 lower-case letters, digits or dashes");
  expect_refusal(set_tags_in_draft(refused, "ghost", add, none), "device ghost not found");
  // 33 different tags of valid form, so it is their number that is refused and not one of the
  // names.
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) {
    many.push_back("t" + std::to_string(i));
  }
  expect_refusal(set_tags_in_draft(refused, "nas", many, none), TOO_MANY_TAGS);
}

} // namespace
} // namespace quorvel::mesh

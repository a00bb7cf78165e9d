/*
 * Checks how the plain texts of a wish become a typed rule or a typed change of the DNS settings,
 * and which sentence refuses them when they do not. check_wished_rule needs a draft, because it
 * looks up devices, tags and people in it; check_wished_dns_entry works from the wish alone. Both
 * give back a value or an error, and each has one table for what is accepted and one for what is
 * refused. The refusal tables also fix the order of the checks, since a wish with several mistakes
 * is answered with one sentence.
 */
#include "quorvel/mesh/website/wish_check.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/address.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::NamesPart;
using proto::Selector;
using testing::expect_refusal;
using testing::id_of;

// The laptop of Ann (person 1, an admin) and the machine "nas" with the tag "store".
RulesDraft small_draft() {
  Directory directory;
  directory.people = {{testing::ADMIN_PERSON, "ann@example.org", "Ann", 0}};
  return RulesDraft{testing::small_network(), directory, 2, 1000, id_of(1), std::nullopt};
}

// Shows how forgiving the reading of the texts is, and that the kind of the wish chooses the type
// of the result.
TEST(WishedRule, BecomesTheRuleItsTextsDescribe) {
  struct Case {
    std::string name;
    proto::WishChange::AddRule wish;
    WishedRuleKind kind;
    // Holds an access rule, a rule for ports or a rule between machines. Comparing it checks the
    // chosen type as well as its content.
    WishedRule want;
  };
  const Selector nas{Selector::Device{"nas"}};
  const Selector store{Selector::Tag{"store"}};
  // Spaces around texts are dropped and a text of spaces counts as empty, so the first wish has
  // permissions but no ports. " read, WRITE " is read without regard to case and gives 0x0c. "443,
  // 22" comes back in rising order as the ranges 22-22 and 443-443, and "9000-9100" stays one
  // range. Rules for devices hold a list of sources, rules between machines a single one.
  const std::vector<Case> cases = {
      {"access rule",
       {" role:member ", "tag:store", " read, WRITE ", "  "},
       WishedRuleKind::ForDevices,
       proto::RuleSpec{{Selector::Role{MemberRole::Member}}, store, proto::Permissions{0x0c}}},
      {"port rule for a person by address",
       {"user:Ann@Example.org", "nas", "", "443, 22"},
       WishedRuleKind::ForDevices,
       proto::PortRuleSpec{{Selector::User{"ann@example.org"}}, nas, {{22, 22}, {443, 443}}}},
      {"rule between machines",
       {"tag:store", "nas", " ", "9000-9100"},
       WishedRuleKind::BetweenMachines,
       MachineRuleSpec{store, nas, {{9000, 9100}}}},
  };
  // One draft serves all rows, as it is const and checking a wish leaves it as it was.
  const RulesDraft draft = small_draft();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = check_wished_rule(draft, c.wish, c.kind);
    // Ends the test with the text of the refusal if there is no rule, before the next line reads
    // it.
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(*rule, c.want);
  }
}

// Several wishes here are wrong in more than one way, and the expected sentence tells which check
// comes first.
TEST(WishedRule, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string name;
    proto::WishChange::AddRule wish;
    WishedRuleKind kind;
    std::string refusal;
  };
  // With the source "Nas" and the target "**" both bad, the source is named. Between machines,
  // permissions are refused before the ports are considered, so "read" with "22" gets the sentence
  // about permissions. Roles are read with their case, unlike permissions: "role:Admin" is unknown
  // although "WRITE" is accepted above. One bad entry refuses the whole list, as "22, 0" does
  // because ports start at 1.
  const std::vector<Case> cases = {
      {"bad source before bad target",
       {"Nas", "**", "read", ""},
       WishedRuleKind::ForDevices,
       "invalid selector Nas: use *, a device name, tag:NAME or role:admin|member"},
      {"bad target",
       {"*", "role:Admin", "read", ""},
       WishedRuleKind::ForDevices,
       "unknown role Admin (use admin or member)"},
      {"permissions between machines, ports given too",
       {"tag:store", "nas", "read", "22"},
       WishedRuleKind::BetweenMachines,
       std::string(MACHINES_GET_PORTS_ONLY)},
      {"between machines without ports",
       {"tag:store", "nas", "", ""},
       WishedRuleKind::BetweenMachines,
       std::string(MACHINE_RULE_NEEDS_PORT)},
      {"between machines from every device",
       {"*", "nas", "", "22"},
       WishedRuleKind::BetweenMachines,
       "a rule between machines names its machines by name or tag:NAME, not *: *, roles and "
       "people never match machines"},
      {"between machines from a person's device",
       {"laptop", "nas", "", "22"},
       WishedRuleKind::BetweenMachines,
       "laptop is not a machine, and rules between machines name machines"},
      {"neither permissions nor ports",
       {"*", "*", " ", ""},
       WishedRuleKind::ForDevices,
       std::string(CHOOSE_ALLOWED_OR_PORTS)},
      {"both permissions and ports",
       {"*", "*", "read", "22"},
       WishedRuleKind::ForDevices,
       std::string(CHOOSE_ALLOWED_OR_PORTS)},
      {"allows none",
       {"*", "*", "none", ""},
       WishedRuleKind::ForDevices,
       std::string(RULE_ALLOWS_NOTHING)},
      {"unknown permission",
       {"*", "*", "read, files", ""},
       WishedRuleKind::ForDevices,
       "unknown permission \"files\" (use exec, shell, read, write, screen, device, usb or all)"},
      {"access rule to a role",
       {"*", "role:member", "shell", ""},
       WishedRuleKind::ForDevices,
       std::string(ROLES_ARE_FOR_CLIENTS)},
      {"bad port",
       {"*", "nas", "", "22, 0"},
       WishedRuleKind::ForDevices,
       "invalid port 0: use numbers from 1 to 65535"},
      {"port rule to people",
       {"*", "user:ann@example.org", "", "22"},
       WishedRuleKind::ForDevices,
       std::string(PORT_RULE_TARGETS)},
      {"port rule for somebody not here",
       {"user:bob@example.org", "nas", "", "22"},
       WishedRuleKind::ForDevices,
       std::string(RULE_FOR_NOBODY)},
      {"port rule to a device not here",
       {"*", "ghost", "", "22"},
       WishedRuleKind::ForDevices,
       "no device is called ghost"},
  };
  const RulesDraft draft = small_draft();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(check_wished_rule(draft, c.wish, c.kind), c.refusal);
  }
}

// Port 53, the usual one for DNS, is what a server written as a bare address must get.
proto::DnsServer plain_server(std::string_view address) {
  return {proto::DnsServer::Plain{{proto::IpAddress::parse(address).value(), 53}}};
}

TEST(WishedDnsEntry, BecomesOneChangeOfTheSettings) {
  using W = proto::WishChange::Names;
  // The record is wished with "NAS", so this lower-case name shows that the name of a machine is
  // folded. No draft is given, so whether such a machine exists is not checked here.
  const proto::DnsTarget nas{proto::DnsTarget::Machine{"nas"}};
  struct Case {
    std::string name;
    W wish;
    DnsChange want;
  };
  // What the second text means depends on the part. A search domain ignores it, a record takes it
  // as the name that leads to the first text, and a server takes it as the domain it answers for;
  // left empty, the server has no domain (nullopt). The flag chooses between adding and removing.
  const std::vector<Case> cases = {
      {"add search, second text dropped",
       {NamesPart::Search, true, "corp.example", "other"},
       {DnsChange::AddSearch{"corp.example"}}},
      {"remove search",
       {NamesPart::Search, false, "corp.example", ""},
       {DnsChange::RemoveSearch{"corp.example"}}},
      {"add list",
       {NamesPart::List, true, "https://lists.example/ads", ""},
       {DnsChange::AddList{"https://lists.example/ads"}}},
      {"remove list",
       {NamesPart::List, false, "https://lists.example/ads", ""},
       {DnsChange::RemoveList{"https://lists.example/ads"}}},
      {"allow", {NamesPart::Allowed, true, "ok.example", ""}, {DnsChange::Allow{"ok.example"}}},
      {"disallow",
       {NamesPart::Allowed, false, "ok.example", ""},
       {DnsChange::Disallow{"ok.example"}}},
      {"add record",
       {NamesPart::Record, true, "NAS", "wiki.corp.example"},
       {DnsChange::AddRecord{{"wiki.corp.example", nas}}}},
      {"remove record",
       {NamesPart::Record, false, "nas", "wiki.corp.example"},
       {DnsChange::RemoveRecord{"wiki.corp.example", nas}}},
      {"add server",
       {NamesPart::Server, true, "192.0.2.1", ""},
       {DnsChange::AddServer{plain_server("192.0.2.1"), std::nullopt}}},
      {"remove server of a domain",
       {NamesPart::Server, false, "192.0.2.1", "corp.example"},
       {DnsChange::RemoveServer{plain_server("192.0.2.1"), "corp.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = check_wished_dns_entry(c.wish);
    ASSERT_TRUE(change) << change.error().message();
    EXPECT_EQ(*change, c.want);
  }
}

// Covers the checks for missing texts and the errors that come from reading a target or a server.
TEST(WishedDnsEntry, RefusesMissingTextsAndPassesOnTheReadersRefusals) {
  using W = proto::WishChange::Names;
  struct Case {
    std::string name;
    W wish;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"empty value, whatever the second text",
       {NamesPart::Search, true, "", "corp.example"},
       std::string(SOMETHING_IS_MISSING)},
      {"empty record target", {NamesPart::Record, true, "", ""}, std::string(SOMETHING_IS_MISSING)},
      {"record without a name", {NamesPart::Record, true, "nas", ""}, std::string(NAME_IS_MISSING)},
      {"record to nothing readable",
       {NamesPart::Record, true, "192.0.2.1:80", "wiki"},
       "192.0.2.1:80 is neither an IP address nor the name of a machine"},
      {"server of another scheme",
       {NamesPart::Server, true, "ftp://x@192.0.2.1", ""},
       "a server is an IP address, or starts with tls:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = check_wished_dns_entry(c.wish);
    expect_refusal(change, c.refusal);
    // The kind is checked besides the text, so that callers can tell a mistake in the wish from
    // other failures.
    EXPECT_TRUE(change.error().is(base::ErrorKind::InvalidInput));
  }
}

} // namespace
} // namespace quorvel::mesh

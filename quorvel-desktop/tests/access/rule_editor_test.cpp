/*
 * Runs the state of an access rule editor through check_new_rule and the functions that change it,
 * and compares what comes out with fixed texts or whole rules. The rule tests start from one
 * complete rule and change a few fields, so a refusal can be traced to the change. The check
 * returns either a message or a NewRule, and a helper turns both into text where the kind of
 * answer is enough. Later tests feed in rules that exist already, watch how the switches clear one
 * another's fields, and check the network hint and the labels and order of the pick lists.
 */
#include "quorvel/desktop/access/rule_editor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop::rule_editor_checks {
namespace {

using proto::Selector;

Selector any() {
  return {Selector::Any{}};
}
Selector device(std::string name) {
  return {Selector::Device{std::move(name)}};
}
Selector tag(std::string tag) {
  return {Selector::Tag{std::move(tag)}};
}
Selector person(std::string email) {
  return {Selector::User{std::move(email)}};
}
proto::Subnet network(const char* address, std::uint8_t length) {
  return proto::Subnet{*base::IpAddress::parse(address), length};
}

// A complete access rule: Ada may open shells on web.
RuleEditor ada_on_web() {
  // Fields not set here keep the editor's defaults. With these three filled in, check_new_rule
  // accepts the editor as it stands, which lets a test blame a refusal on its own change.
  RuleEditor editor;
  editor.person = "ada@example.com";
  editor.machine = "web";
  editor.allow.insert(proto::Permission::Shell);
  return editor;
}

// Turns the complete rule into one for something behind the machine web. The ports are written
// after choose_where because that call switches them on with an empty text when a permission was
// set; in the other order a nullopt passed in would become an empty text and a different refusal.
RuleEditor behind(std::string text, std::optional<std::string> ports) {
  RuleEditor editor = ada_on_web();
  choose_where(editor, WhereKind::Behind);
  editor.behind = std::move(text);
  editor.ports = std::move(ports);
  return editor;
}

// `count` single ports that do not touch: as many ranges once merged.
std::string separate_ports(int count) {
  std::string text;
  // Steps over the odd numbers so that no two ports are neighbours: a count of 3 gives "1,3,5",
  // and 65 ends at 129. Neighbours such as 1 and 2 would merge into one range and lower the count.
  for (int port = 1; port < 2 * count; port += 2) {
    text += (text.empty() ? "" : ",") + std::to_string(port);
  }
  return text;
}
// One range more than the 64 that an access rule may hold, to sit just past the limit.
std::string sixty_five_ports() {
  return separate_ports(65);
}

// An accepted rule becomes the bare word "rule", so this shows that a rule was made but not what
// is in it. The prefix "refused: " keeps a message from being mistaken for that word.
std::string described(const RuleCheck& check) {
  if (const auto* message = std::get_if<std::string>(&check)) {
    return "refused: " + *message;
  }
  return "rule";
}

// Several cases break more than one thing at a time, so the message also fixes the order of the
// checks: who comes before where. A fresh editor lacks everything and still asks for the person
// first.
TEST(RuleCheckTexts, TheFirstFailingCheckIsTheMessage) {
  struct Case {
    const char* name;
    // Takes the editor by reference so that a case can change single fields or, as the cases made
    // with behind do, replace the whole editor.
    std::function<void(RuleEditor&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fresh editor", [](RuleEditor& e) { e = RuleEditor{}; }, "refused: Choose a person"},
      {"who before where", [](RuleEditor& e) { e.person.clear(), e.machine.clear(); },
       "refused: Choose a person"},
      {"a device unchosen", [](RuleEditor& e) { e.who = WhoKind::Device; },
       "refused: Choose a device"},
      {"a tag of devices empty",
       [](RuleEditor& e) { e.who = WhoKind::DeviceTag, e.device_tag = "   "; },
       "refused: Choose a tag for the devices"},
      {"a tag with a leading dash",
       [](RuleEditor& e) { e.who = WhoKind::DeviceTag, e.device_tag = "-db"; },
       "refused: Tags have only letters, digits and dashes"},
      {"a tag of 33 characters",
       [](RuleEditor& e) { e.who = WhoKind::DeviceTag, e.device_tag = std::string(33, 'a'); },
       "refused: Tags have only letters, digits and dashes"},
      {"a tag with a dot", [](RuleEditor& e) { e.who = WhoKind::DeviceTag, e.device_tag = "a.b"; },
       "refused: Tags have only letters, digits and dashes"},
      {"a machine unchosen", [](RuleEditor& e) { e.machine.clear(); }, "refused: Choose a machine"},
      {"a tag of machines empty", [](RuleEditor& e) { e.where = WhereKind::MachineTag; },
       "refused: Choose a tag for the machines"},
      {"nothing allowed", [](RuleEditor& e) { e.allow = {}; },
       "refused: Choose what the rule allows"},
      {"ports not a list", [](RuleEditor& e) { e.allow = {}, e.ports = "22, web"; },
       "refused: Ports are numbers and ranges, such as 443, 8000-8100"},
      {"ports empty", [](RuleEditor& e) { e.allow = {}, e.ports = ""; },
       "refused: Enter the ports"},
      {"ports none", [](RuleEditor& e) { e.allow = {}, e.ports = "NONE"; },
       "refused: Enter the ports"},
      {"65 ranges", [](RuleEditor& e) { e.allow = {}, e.ports = sixty_five_ports(); },
       "refused: Those are too many ports for one rule"},
      {"64 ranges", [](RuleEditor& e) { e.allow = {}, e.ports = separate_ports(64); }, "rule"},
      {"behind, nothing typed", [](RuleEditor& e) { e = behind("  ", "22"); },
       "refused: Enter an address, or a network such as 192.168.1.0/24"},
      {"behind, ports turned off", [](RuleEditor& e) { e = behind("192.168.1.20", std::nullopt); },
       "refused: Only ports can be opened there"},
      {"behind, loopback", [](RuleEditor& e) { e = behind("127.0.0.1", "22"); },
       "refused: That is no address or network that can be reached through a machine"},
      {"behind, link-local network", [](RuleEditor& e) { e = behind("169.254.0.0/16", "22"); },
       "refused: That is no address or network that can be reached through a machine"},
      {"behind, bits after the prefix", [](RuleEditor& e) { e = behind("10.0.0.1/8", "22"); },
       "refused: That is no address or network that can be reached through a machine"},
      {"behind, no name", [](RuleEditor& e) { e = behind("db internal", "22"); },
       "refused: That is no address, network or name"},
      {"behind, ports missing", [](RuleEditor& e) { e = behind("192.168.1.20", "none"); },
       "refused: Enter the ports"},
      {"behind, 65 ranges to a network",
       [](RuleEditor& e) { e = behind("192.168.1.0/24", sixty_five_ports()); },
       "refused: Those are too many ports for one rule"},
      {"behind, 65 ranges to a name",
       [](RuleEditor& e) { e = behind("db.internal", sixty_five_ports()); }, "rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so no change carries over to the next one.
    RuleEditor editor = ada_on_web();
    c.change(editor);
    // No loaded rules are passed, so the refusal of a duplicate cannot hide the message under
    // test.
    EXPECT_EQ(described(check_new_rule(editor, {})), c.want);
  }
}

// Compares the whole NewRule, including which alternative it holds: permissions give a RuleSpec,
// ports on a machine a PortRuleSpec, an address or network behind one a SubnetRuleSpec, and a name
// there a NameBehindRule.
TEST(RuleCheckTexts, EachKindOfRuleComesOutWhole) {
  struct Case {
    const char* name;
    std::function<void(RuleEditor&)> change;
    NewRule want;
  };
  proto::Permissions shell;
  shell.insert(proto::Permission::Shell);
  const std::vector<Case> cases = {
      {"access", [](RuleEditor&) {},
       proto::RuleSpec{person("ada@example.com"), device("web"), shell}},
      {"tag trimmed and lower-cased",
       [](RuleEditor& e) {
         // The blanks go and the capital is lowered, so "  Ops-2 " becomes "ops-2". The editor
         // still holds the machine web, but with all machines chosen the rule takes any() and that
         // text plays no part.
         e.who = WhoKind::DeviceTag, e.device_tag = "  Ops-2 ";
         e.where = WhereKind::AllMachines;
       },
       proto::RuleSpec{tag("ops-2"), any(), shell}},
      {"ports merged",
       [](RuleEditor& e) {
         // The toggle has to come first: it drops the Shell permission and switches the ports on,
         // after which the text can be filled in. Sorted and merged, 80 falls inside 79-81 and 22
         // stands alone, which leaves two ranges.
         toggle_open_ports(e);
         e.ports = "80, 22, 79-81";
         e.who = WhoKind::Everyone;
       },
       proto::PortRuleSpec{any(), device("web"), {{22, 22}, {79, 81}}}},
      {"all ports",
       [](RuleEditor& e) {
         // A star stands for the single range 1 to 65535, as does the word ALL in a later case.
         toggle_open_ports(e);
         e.ports = "*";
       },
       proto::PortRuleSpec{person("ada@example.com"), device("web"), {{1, 65535}}}},
      {"one address behind", [](RuleEditor& e) { e = behind(" 192.168.1.20 ", "443"); },
       mesh::SubnetRuleSpec{person("ada@example.com"), network("192.168.1.20", 32), {{443, 443}}}},
      {"a network behind", [](RuleEditor& e) { e = behind("192.168.1.0/24", "ALL"); },
       mesh::SubnetRuleSpec{person("ada@example.com"), network("192.168.1.0", 24), {{1, 65535}}}},
      {"a name behind", [](RuleEditor& e) { e = behind("DB.internal", "5432"); },
       NameBehindRule{person("ada@example.com"), "db.internal", {{5432, 5432}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleEditor editor = ada_on_web();
    c.change(editor);
    const RuleCheck check = check_new_rule(editor, {});
    // Stops here on a refusal, since std::get on the wrong alternative would throw in the next
    // line. The message after the check is evaluated only when the check fails, and then the
    // variant does hold a string.
    ASSERT_TRUE(std::holds_alternative<NewRule>(check)) << std::get<std::string>(check);
    EXPECT_EQ(std::get<NewRule>(check), c.want);
  }
}

// A rule is a duplicate when who, where and what it allows are all equal; one difference makes it
// a new rule.
TEST(RuleCheckTexts, ARuleThatIsThereAlreadyIsRefusedButANameNever) {
  proto::Permissions shell;
  shell.insert(proto::Permission::Shell);
  // A copy, so adding Read leaves shell as it was for the second rule below.
  proto::Permissions shell_and_read = shell;
  shell_and_read.insert(proto::Permission::Read);
  // The first rule has the same person and machine but also allows Read, so it must not count as
  // equal to a Shell rule. The match is the second, which the search reaches only by going on past
  // the first.
  const std::vector<proto::Rule> access = {
      {1, {person("ada@example.com"), device("web"), shell_and_read}},
      {2, {person("ada@example.com"), device("web"), shell}}};
  const std::vector<proto::PortRule> ports = {{3, {any(), device("web"), {{22, 22}, {79, 81}}}}};
  const std::vector<mesh::SubnetRule> networks = {
      {4, {person("ada@example.com"), network("192.168.1.0", 24), {{443, 443}}}}};
  // One list for each kind of rule that is compared. There is none for names behind a machine,
  // which is why db.internal passes at the end.
  const LoadedRules loaded{access, ports, networks};

  EXPECT_EQ(described(check_new_rule(ada_on_web(), loaded)), "refused: This rule already exists");
  RuleEditor other_permissions = ada_on_web();
  // Shell is already set, so this makes Shell and Write, a set that neither loaded rule has.
  toggle_permission(other_permissions, proto::Permission::Write);
  EXPECT_EQ(described(check_new_rule(other_permissions, loaded)), "rule");

  // Typed in another order and overlapping, the same ranges once merged.
  RuleEditor same_ports = ada_on_web();
  same_ports.who = WhoKind::Everyone;
  toggle_open_ports(same_ports);
  // 79, 80-81 and 81 join into 79-81, and 22 stays alone: exactly the ranges of rule 3. Comparing
  // the typed text would miss this.
  same_ports.ports = "81, 80-81, 79, 22";
  EXPECT_EQ(described(check_new_rule(same_ports, loaded)), "refused: This rule already exists");
  // Another machine on the same ports is a rule of its own.
  same_ports.machine = "db";
  EXPECT_EQ(described(check_new_rule(same_ports, loaded)), "rule");

  EXPECT_EQ(described(check_new_rule(behind("192.168.1.0/24", "443"), loaded)),
            "refused: This rule already exists");
  // Same base address and port as rule 4 but a longer prefix. Lying inside a network that is
  // already open does not make it a duplicate.
  EXPECT_EQ(described(check_new_rule(behind("192.168.1.0/25", "443"), loaded)), "rule");
  EXPECT_EQ(described(check_new_rule(behind("db.internal", "443"), loaded)), "rule");
}

// Walks one editor through a sequence of switches, so each step depends on the state left by the
// one before.
TEST(RuleEditorSwitches, PermissionsAndPortsNeverHoldTogether) {
  RuleEditor editor = ada_on_web();
  toggle_open_ports(editor);
  EXPECT_TRUE(editor.ports.has_value());
  EXPECT_EQ(editor.allow.bits, 0);
  // Ports that are filled in are dropped too when a permission is toggled on, not just an empty
  // text.
  editor.ports = "22, 80";
  toggle_permission(editor, proto::Permission::Read);
  EXPECT_FALSE(editor.ports.has_value());
  EXPECT_TRUE(editor.allow.contains(proto::Permission::Read));

  // Behind a machine only ports can be opened; turning them off there is refused in words.
  choose_where(editor, WhereKind::Behind);
  // The move behind a machine clears the Read permission set above and switches the ports on. They
  // hold an empty text rather than nullopt, so the page has a field to fill in.
  EXPECT_EQ(editor.allow.bits, 0);
  EXPECT_EQ(editor.ports, "");
  editor.behind = "192.168.1.20";
  // The ports are on at this point, so the toggle turns them off and leaves the editor with
  // neither ports nor permissions.
  toggle_open_ports(editor);
  EXPECT_EQ(described(check_new_rule(editor, {})), "refused: Only ports can be opened there");
  // Choosing "Behind a machine" again keeps what is there.
  toggle_open_ports(editor);
  // Gives the ports a text that a second reset to empty would wipe, so that the repeated choice
  // below has something to lose.
  editor.ports = "443";
  choose_where(editor, WhereKind::Behind);
  EXPECT_EQ(editor.ports, "443");
  // The texts stay when the kinds are switched back and forth.
  choose_where(editor, WhereKind::Machine);
  EXPECT_EQ(editor.machine, "web");
  EXPECT_EQ(editor.behind, "192.168.1.20");
}

// The networks come out sorted and without repeats, and those past the fourth are given as a
// number.
TEST(RuleFormNetworks, TheHintListsEachNetworkOnceAndAtMostFour) {
  // Numbers the approvals from 1 and puts the same number in the first byte of the endpoint id, so
  // two approvals of one network come from different machines.
  auto approvals = [](std::vector<proto::Subnet> subnets) {
    std::vector<mesh::Approval> made;
    std::uint64_t id = 0;
    for (const proto::Subnet& subnet : subnets) {
      // Initialisers in braces are evaluated from left to right, so the endpoint id sees the
      // number already raised: the first approval has id 1 and first byte 1.
      made.push_back(
          {++id, crypto::EndpointId(crypto::EndpointId::Array{std::uint8_t(id)}), subnet});
    }
    return made;
  };
  struct Case {
    const char* name;
    std::vector<mesh::Approval> approved;
    std::string want;
  };
  // A prefix as long as the address, 32 for IPv4 or 128 for IPv6, is a single host and is shown
  // without its length. The six networks are passed in falling order and appear in rising order:
  // 10.1 to 10.4 are named, and 6 - 4 gives "2 more".
  const std::vector<Case> cases = {
      {"a single address without its length",
       approvals({network("192.168.1.7", 32), network("10.0.0.0", 8)}),
       "An address in 10.0.0.0/8 and 192.168.1.7, the whole network, or a name there such as "
       "db.internal."},
      {"offered by two machines, listed once",
       approvals({network("10.0.0.0", 8), network("10.0.0.0", 8)}),
       "An address in 10.0.0.0/8, the whole network, or a name there such as db.internal."},
      {"six networks, four named",
       approvals({network("10.6.0.0", 16), network("10.5.0.0", 16), network("10.4.0.0", 16),
                  network("10.3.0.0", 16), network("10.2.0.0", 16), network("10.1.0.0", 16)}),
       "An address in 10.1.0.0/16, 10.2.0.0/16, 10.3.0.0/16, 10.4.0.0/16 and 2 more, the whole "
       "network, or a name there such as db.internal."},
      {"an IPv6 host", approvals({network("fd00::5", 128)}),
       "An address in fd00::5, the whole network, or a name there such as db.internal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(behind_machine_hint(c.approved), c.want);
  }
}

TEST(RuleEditorChoices, PeopleAndDevicesAreLabelledForPicking) {
  // One person for each form of label: bo has a blank name and is shown by email, Ada's name is
  // trimmed, and cy's name equals the email and is not written twice. They are listed out of order
  // to show that the result is sorted.
  const std::vector<proto::User> people = {
      {"bo@example.com", "  ", proto::MemberRole::Member},
      {"ada@example.com", " Ada ", proto::MemberRole::Admin},
      {"cy@example.com", "cy@example.com", proto::MemberRole::Member}};
  auto client = [](std::string name, std::optional<std::string> owner,
                   std::vector<std::string> tags) {
    proto::Device made;
    made.name = std::move(name);
    made.kind = proto::DeviceKind::Client;
    made.user = std::move(owner);
    made.tags = std::move(tags);
    return made;
  };
  // Keeps the default kind, which puts it among the machines and not among the devices to pick
  // from.
  proto::Device web;
  web.name = "web";
  web.tags = {"prod", "db"};
  // The three clients are made with the same kind and differ in name, owner and tags, so the
  // middle part of their labels is worked out from those. The last has no owner.
  const std::vector<proto::Device> devices = {
      client("ada-laptop", "ada@example.com", {"ops"}), client("bo-cli", "bo@example.com", {}),
      client("home-network", std::nullopt, {"ops", "home"}), web};
  const RuleEditorLists lists = rule_editor_lists(people, devices, {});

  std::vector<std::string> labels;
  for (const auto& choice : lists.people) {
    labels.push_back(choice.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Ada · ada@example.com", "bo@example.com",
                                              "cy@example.com"}));
  labels.clear();
  for (const auto& choice : lists.devices) {
    labels.push_back(choice.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"ada-laptop · app · Ada",
                                              "bo-cli · command line · bo@example.com",
                                              "home-network · private network · nobody's"}));
  ASSERT_EQ(lists.machines.size(), 1u);
  EXPECT_EQ(lists.machines[0].value, "web");
  std::vector<std::string> tags;
  for (const auto& choice : lists.device_tags) {
    tags.push_back(choice.value);
  }
  // The tag ops is on two clients and is listed once. The tags of web are missing because a
  // machine's tags go in the other list.
  EXPECT_EQ(tags, (std::vector<std::string>{"home", "ops"}));
  tags.clear();
  for (const auto& choice : lists.machine_tags) {
    tags.push_back(choice.value);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"db", "prod"}));
}

} // namespace
} // namespace quorvel::desktop::rule_editor_checks

/*
 * Tests how a network's access rules and port rules are refused, stored, listed and removed, by
 * calling the store functions and then reading the rows behind them. Both kinds share the rules
 * table: a port rule has text in the ports column and an allow of 0, while an access rule has an
 * empty ports text. Sides are written as text here and parsed on the way in. The tests start from
 * a machine named build and a client device named laptop in OFFICE, and use HOME as a network that
 * has neither.
 */
#include "quorvel/control/devices/store/access_rules.h"

#include "../../network_fixture.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

// Parses one side of a rule, for arguments and expected values alike. Text that does not parse is
// recorded as a failure showing that text, and a default selector is returned so that the calling
// test can carry on.
proto::Selector side(const std::string& text) {
  base::Result<proto::Selector> parsed = mesh::parse_rule_principal(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(proto::Selector{});
}

class AccessRulesTest : public NetworkStoreTest {
protected:
  // Gives the tests one device of each kind: an agent counts as a machine, so rules naming build
  // as their source are refused, while the same place is open to the client laptop.
  AccessRulesTest() {
    add_device(device_id(1), OFFICE, "build", "agent");
    add_device(device_id(2), OFFICE, "laptop", "client");
  }
};

TEST_F(AccessRulesTest, AddRuleRefusesInItsOrderAndStoresTheSidesAsText) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::uint8_t allow;
    std::optional<StoreError> refusal;
  };
  // Some cases break two rules at once, so the error shows which check comes first. Ghost to
  // phantom with allow 0 is refused for allowing nothing; with allow 1 the same sides reach the
  // device lookup, which reports ghost, the from side. The value 0x05 sets two bits, and the
  // message spells out both as exec, read. No step here gives a device the tag servers, yet that
  // rule is accepted: a tag side needs no device carrying it.
  const Case cases[] = {
      {"nothing allowed, before the unknown sides", "ghost", "phantom", 0,
       StoreError::invalid(std::string(mesh::RULE_ALLOWS_NOTHING))},
      {"to a role", "*", "role:admin", 1,
       StoreError::invalid(std::string(mesh::ROLES_ARE_FOR_CLIENTS))},
      {"from a machine by name", "build", "*", 0x05,
       StoreError::invalid("machines get ports only: build is a machine, and a rule from it "
                           "cannot allow exec, read; to let it reach ports of another machine, "
                           "add a rule between machines, which needs signed rules")},
      {"from an unknown device first", "ghost", "phantom", 1,
       StoreError::not_found("device ghost")},
      {"to an unknown device", "laptop", "phantom", 1, StoreError::not_found("device phantom")},
      {"from a role", "role:member", "build", 2, std::nullopt},
      {"from a tag only machines carry", "tag:servers", "*", 127, std::nullopt},
      {"from a person's device to a machine", "laptop", "build", 1, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const proto::RuleSpec spec{side(test.from), side(test.to), {test.allow}};
    base::Result<proto::Rule> added = add_rule(store_, OFFICE, spec);
    if (test.refusal) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(testing::store_error_of(added.error()), *test.refusal);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().chain_text();
    EXPECT_EQ(added->spec, spec);
    // Reads the row itself and not just the returned rule: the sides must be stored exactly as
    // typed, and the ports text must be empty, as this is an access rule.
    SQLite::Statement row(db_, "SELECT network, from_sel, to_sel, allow, ports FROM rules "
                               "WHERE id = ?1");
    row.bind(1, static_cast<std::int64_t>(added->id));
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), OFFICE);
    EXPECT_EQ(row.getColumn(1).getString(), test.from);
    EXPECT_EQ(row.getColumn(2).getString(), test.to);
    EXPECT_EQ(row.getColumn(3).getInt(), test.allow);
    EXPECT_EQ(row.getColumn(4).getString(), "");
  }
  // Five of the eight cases are refused, so three rows also prove that a refusal leaves nothing
  // behind.
  EXPECT_EQ(count_rows("rules"), 3);
}

TEST_F(AccessRulesTest, ListsKeepTheKindsApartAndLeaveOutRowsThatNoLongerRead) {
  // These rows go in without add_rule, since a text such as the one in row 3 could not be parsed
  // into a selector to pass to it. The expected ids follow the order of insertion, so a row added
  // in between shifts the numbers below.
  add_rule_row("*", "build", 300);            // 1: more than a byte reads as nothing
  add_rule_row("laptop", "build", 255);       // 2: the top bit is dropped
  add_rule_row("Not A Side", "build", 1);     // 3: unreadable side
  add_rule_row("*", "build", 0, "22,80-90");  // 4
  add_rule_row("*", "build", 0, "22-");       // 5: unreadable ports
  add_rule_row("user:#3", "build", 0, "all"); // 6: a person by number is no address
  add_rule_row("*", "build", -1);             // 7

  base::Result<std::vector<proto::Rule>> rules = list_rules(store_, OFFICE);
  ASSERT_TRUE(rules.has_value()) << rules.error().chain_text();
  // A bad allow value keeps the row listed but granting nothing, as in rows 1 and 7, while an
  // unreadable side leaves the row out altogether. For row 2, 255 without its top bit is 127.
  EXPECT_EQ(*rules, (std::vector<proto::Rule>{
                        {1, {side("*"), side("build"), {0}}},
                        {2, {side("laptop"), side("build"), {127}}},
                        {7, {side("*"), side("build"), {0}}},
                    }));
  base::Result<std::vector<proto::PortRule>> ports = list_port_rules(store_, OFFICE);
  ASSERT_TRUE(ports.has_value()) << ports.error().chain_text();
  EXPECT_EQ(*ports, (std::vector<proto::PortRule>{
                        {4, {side("*"), side("build"), {{22, 22}, {80, 90}}}},
                    }));
  EXPECT_EQ(list_rules(store_, HOME).value(), std::vector<proto::Rule>{});

  // Each removal finds only its own kind, and rows that do not read stay where they are.
  struct Case {
    std::uint64_t id;
    bool port_rule;
    bool found;
  } cases[] = {{4, false, false}, {2, true, false}, {3, false, false},
               {5, true, false},  {2, false, true}, {4, true, true}};
  // The order of the cases matters: ids 4 and 2 are first tried as the wrong kind and must survive
  // that, because the last two cases remove them for real.
  for (const Case& test : cases) {
    SCOPED_TRACE(fmt::format("rule {} port rule {}", test.id, test.port_rule));
    const StoreError missing = StoreError::not_found(fmt::format("rule {}", test.id));
    if (test.port_rule) {
      base::Result<proto::PortRule> removed = remove_port_rule(store_, OFFICE, test.id);
      EXPECT_EQ(removed.has_value(), test.found);
      if (!test.found) {
        EXPECT_EQ(testing::store_error_of(removed.error()), missing);
      }
    } else {
      base::Result<proto::Rule> removed = remove_rule(store_, OFFICE, test.id);
      EXPECT_EQ(removed.has_value(), test.found);
      if (!test.found) {
        EXPECT_EQ(testing::store_error_of(removed.error()), missing);
      }
    }
  }
  EXPECT_EQ(
      db_.execAndGet("SELECT group_concat(id) FROM (SELECT id FROM rules ORDER BY id)").getString(),
      "1,3,5,6,7");
  // Rule 1 is still stored in OFFICE, so this miss comes from asking in the wrong network.
  EXPECT_EQ(testing::store_error_of(remove_rule(store_, HOME, 1).error()),
            StoreError::not_found("rule 1"));
}

TEST_F(AccessRulesTest, AddPortRuleChecksThenStoresTheCanonicalPorts) {
  proto::PortRanges too_many;
  // Takes the odd ports 1, 3, up to 129, which makes 65 ranges. The gap between neighbours keeps
  // them from merging into fewer, so the limit is still exceeded after normalising.
  for (std::uint16_t port = 1; port <= 130; port += 2) {
    too_many.push_back({port, port});
  }
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    proto::PortRanges ports;
    std::optional<StoreError> refusal;
  };
  // Ports are judged by what remains after normalising: port 0 and the backwards range 9 to 8 both
  // vanish, which gives the same error as no ports at all. In the accepted case 80-95 and 90-100
  // overlap and become 80-100, and 22 moves to the front.
  const Case cases[] = {
      {"no port", "*", "build", {}, StoreError::invalid(std::string(mesh::PORT_RULE_NEEDS_PORT))},
      {"ports that normalise to none",
       "*",
       "build",
       {{0, 0}, {9, 8}},
       StoreError::invalid(std::string(mesh::PORT_RULE_NEEDS_PORT))},
      {"65 ranges", "*", "build", too_many,
       StoreError::invalid(std::string(mesh::TOO_MANY_PORT_RANGES))},
      {"to a role",
       "*",
       "role:member",
       {{22, 22}},
       StoreError::invalid(std::string(mesh::PORT_RULE_TARGETS))},
      {"to a person",
       "*",
       "user:ada@example.com",
       {{22, 22}},
       StoreError::invalid(std::string(mesh::PORT_RULE_TARGETS))},
      {"from a machine",
       "build",
       "*",
       {{22, 22}},
       StoreError::invalid("rules between machines need signed rules: build is a machine, and "
                           "rules for ports are for client devices; turn on signed rules, and "
                           "then add a rule between machines")},
      {"to an unknown device",
       "laptop",
       "ghost",
       {{22, 22}},
       StoreError::not_found("device ghost")},
      {"merged and sorted", "laptop", "build", {{90, 100}, {22, 22}, {80, 95}}, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    base::Result<proto::PortRule> added =
        add_port_rule(store_, OFFICE, {side(test.from), side(test.to), test.ports});
    if (test.refusal) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(testing::store_error_of(added.error()), *test.refusal);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().chain_text();
    // The sides and ports are fixed to the single accepted case; only the id comes from the call.
    // A second accepted case would need its own expected value, and the list and row count checks
    // would change too.
    const proto::PortRule want{added->id, {side("laptop"), side("build"), {{22, 22}, {80, 100}}}};
    EXPECT_EQ(*added, want);
    EXPECT_EQ(list_port_rules(store_, OFFICE).value(), std::vector<proto::PortRule>{want});
    EXPECT_EQ(db_.execAndGet("SELECT ports || ' ' || allow FROM rules").getString(), "22,80-100 0");
  }
  EXPECT_EQ(count_rows("rules"), 1);
}

TEST_F(AccessRulesTest, OnlyADeviceSideNamesAMachine) {
  struct Case {
    std::string side;
    std::optional<std::string> machine;
  } cases[] = {{"build", "build"},
               {"laptop", std::nullopt},
               {"tag:build", std::nullopt},
               {"*", std::nullopt},
               {"ghost", std::nullopt}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.side);
    // An unknown device gives an empty answer here and not an error; its existence is a matter for
    // require_named_devices_exist.
    EXPECT_EQ(machine_named_by_selector(store_, OFFICE, side(test.side)).value(), test.machine);
  }
  EXPECT_EQ(machine_named_by_selector(store_, HOME, side("build")).value(), std::nullopt);
  EXPECT_TRUE(require_named_devices_exist(store_, OFFICE, side("laptop"), side("*")).has_value());
  // Neither side exists in HOME, and the error names laptop because the from side is checked
  // first.
  EXPECT_EQ(testing::store_error_of(
                require_named_devices_exist(store_, HOME, side("laptop"), side("ghost")).error()),
            StoreError::not_found("device laptop"));
}

} // namespace
} // namespace quorvel::control

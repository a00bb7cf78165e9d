/*
 * Checks when rules_match_tables finds that a signed document describes the same network as the
 * database tables. The fixture fills the tables and matching() builds the document that agrees
 * with them; the tests then alter one side or both and expect the answer to turn false. Each
 * document passes through verified() before it is compared. Anything added to the tables in the
 * constructor needs its counterpart in matching(), or the positive tests fail.
 */
#include "quorvel/control/networks/store/signed_rules.h"

#include "../../signed_rules_fixture.h"

#include "quorvel/control/networks/store/network_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::member;
using testing::OFFICE;
using testing::SignedRulesTest;
using testing::T0;

// The office as its tables stand: Ada, an admin, with her laptop at host 1, and the machine
// "web" at host 2 tagged "fleet"; everyone may do everything, and members reach the fleet on
// port 22.
class RulesMatchTest : public SignedRulesTest {
protected:
  // The two ranges must be those office_document() carries, because matching() does not set them.
  // The user gets the explicit id 1 since the laptop's user_id refers to it.
  RulesMatchTest() {
    exec(std::string("UPDATE networks SET range_v4 = 3323072512, range_v6 = 278180770546693 "
                     "WHERE id = '") +
         OFFICE + "'");
    exec(std::string("INSERT INTO users (id, network, email, name, role, created_ms) VALUES (1, "
                     "'") +
         OFFICE + "', 'ada@example.com', 'Ada', 'admin', 5)");
    // The laptop uses the admin keys' id; matching() reaches the same device as devices[0].
    add_device(testing::admin_keys().id(), OFFICE, "admin-1", "client");
    add_device(device_id(0x21), OFFICE, "web");
    exec("UPDATE devices SET user_id = 1, role = 'admin', host = 1 WHERE name = 'admin-1'");
    exec("UPDATE devices SET host = 2 WHERE name = 'web'");
    exec("INSERT INTO device_tags (device, tag) SELECT id, 'fleet' FROM devices WHERE name = "
         "'web'");
    add_rule_row("*", "*", 127);
    // A rule with ports carries 0 as its permission number, and the text "22" corresponds to the
    // pair {22, 22}, first and last port, in the document.
    add_rule_row("role:member", "tag:fleet", 0, "22");
  }

  // The document that describes those tables.
  mesh::Document matching() {
    mesh::Document document = office_document();
    document.devices[0].host = 1;
    mesh::Member web = member(device_id(0x21), "web");
    web.tags = {"fleet"};
    web.host = 2;
    document.devices.push_back(web);
    using proto::Selector;
    // The ids 7 and 8 need not equal those in the tables, but next has to lie above them, hence 9.
    document.access = {{7, {Selector{Selector::Any{}}, Selector{Selector::Any{}}, {127}}}};
    document.ports = {
        {8, {Selector{Selector::Role{}}, Selector{Selector::Tag{"fleet"}}, {{22, 22}}}}};
    document.next = 9;
    // Read from store_ itself, so the DNS settings agree without being spelled out. This is also
    // true when the document is compared with a changed copy.
    document.dns = get_dns_settings(store_, OFFICE).value().settings;
    return document;
  }

  bool matches(const mesh::Document& document) { return matches(store_, document); }

  bool matches(Store& store, const mesh::Document& document) {
    // Emptied so that each document is verified on a chain of its own and the calls do not depend
    // on their order.
    chain_ = {};
    base::Result<bool> match = rules_match_tables(store, OFFICE, *verified(document, T0));
    // A failed comparison also comes back as false, which the negative tests would take for a
    // mismatch. This check is what makes such a failure visible.
    EXPECT_TRUE(match.has_value()) << match.error().chain_text();
    return match.value_or(false);
  }
};

TEST_F(RulesMatchTest, DocumentDescribingTheTablesMatches) {
  EXPECT_TRUE(matches(matching()));
  // A device waiting for approval is not the network's yet, and rule ids do not count.
  add_device(device_id(0x22), OFFICE, "kiosk");
  exec("UPDATE devices SET approved = 0 WHERE name = 'kiosk'");
  // Shifts the ids in the tables by 100 while the document keeps 7 and 8: the rules are compared
  // by content.
  exec("UPDATE rules SET id = id + 100");
  EXPECT_TRUE(matches(matching()));
}

TEST_F(RulesMatchTest, AnyDifferenceFromTheTablesDoesNotMatch) {
  // A case may alter the document, the tables or both; a side it does not touch stays as the
  // matching pair has it.
  struct Case {
    const char* name;
    std::function<void(mesh::Document&)> change_document;
    const char* change_tables;
  };
  const Case cases[] = {
      {"another network name", [](mesh::Document& d) { d.name = "office 2"; }, ""},
      {"other ranges", [](mesh::Document& d) { d.ranges.v4.octets[2] = 32; }, ""},
      {"other DNS settings", [](mesh::Document& d) { d.dns.allowed = {"example.com"}; }, ""},
      {"another age limit", [](mesh::Document& d) { d.settings.max_device_age_secs = 60; }, ""},
      {"a device that waits in the tables",
       [](mesh::Document& d) {
         d.devices.push_back(member(device_id(0x22), "kiosk"));
         d.next = 10;
       },
       "UPDATE devices SET approved = 0, name = 'kiosk' WHERE name = 'web'"},
      {"a device the tables lack",
       [](mesh::Document& d) { d.devices.push_back(member(device_id(0x23), "db")); }, ""},
      {"another device name", [](mesh::Document& d) { d.devices[1].name = "www"; }, ""},
      {"a machine as a person's device",
       [](mesh::Document& d) { d.devices[1].place = proto::Place::App; }, ""},
      {"another host", [](mesh::Document& d) { d.devices[1].host = 3; }, ""},
      {"no host", [](mesh::Document& d) { d.devices[1].host.reset(); }, ""},
      {"other tags", [](mesh::Document& d) { d.devices[1].tags = {"fleet", "db"}; }, ""},
      {"a device of nobody in the tables", [](mesh::Document&) {},
       "UPDATE devices SET user_id = NULL WHERE name = 'admin-1'"},
      {"an admin's device limited to a member's role", [](mesh::Document&) {},
       "UPDATE devices SET role = 'member', limited = 1 WHERE name = 'admin-1'"},
      {"a person of another name", [](mesh::Document&) {},
       "UPDATE users SET name = 'Ada L' WHERE id = 1"},
      {"a person the document lacks", [](mesh::Document&) {},
       "INSERT INTO users (network, email, name, role, created_ms) VALUES ('0a1b2c3d4e5f6071', "
       "'bob@example.com', 'Bob', 'member', 5)"},
      {"a rule the document lacks", [](mesh::Document&) {},
       "INSERT INTO rules (network, from_sel, to_sel, allow) VALUES ('0a1b2c3d4e5f6071', "
       "'tag:fleet', 'web', 1)"},
      {"other ports", [](mesh::Document& d) { d.ports[0].spec.ports = {{22, 23}}; }, ""},
      {"an approved subnet",
       [](mesh::Document& d) {
         // The subnet takes id 9, the next free one, so next moves on to 10 to stay above the ids
         // in use.
         d.subnets.approved.push_back({9, device_id(0x21), proto::Subnet{}});
         d.next = 10;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of the database, so store_ keeps the state that matching()
    // describes and cases cannot influence each other.
    Store changed = testing::must_open(changed_copy(c.change_tables));
    mesh::Document document = matching();
    c.change_document(document);
    EXPECT_FALSE(matches(changed, document));
  }
  // Confirms that the untouched pair still matches, so the mismatches above came from the changes
  // and not from a baseline that had drifted.
  EXPECT_TRUE(matches(matching()));
}

TEST_F(RulesMatchTest, VersionWithoutItsListOfPeopleDoesNotMatch) {
  chain_ = {};
  // Copies the verified state into an object that can be modified, in order to take the directory
  // away.
  auto without = std::make_shared<mesh::Known>(*verified(matching(), T0));
  without->directory.reset();
  // Without the directory the names and e-mails in the users table have nothing to be compared
  // with; the result is a plain false, not an error.
  EXPECT_FALSE(rules_match_tables(store_, OFFICE, *without).value());
}

} // namespace
} // namespace quorvel::control

/*
 * Tests changes to devices already in the store: approving, removing, retagging, and recording
 * what a device reports about itself. The tests prepare rows through the fixture or with plain
 * SQL, call the store, and compare the returned value or error and what the tables then hold.
 * Removal reaches furthest, since it also takes join keys, tags and rules with it, and once a
 * network's rules are signed it is open only to devices still waiting for approval.
 */
#include "quorvel/control/devices/store/devices.h"

#include "../../network_fixture.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

class DeviceChangesTest : public NetworkStoreTest {
protected:
  // A join key with one more column set; the value is SQL text of the test's own.
  void add_key(const std::string& column, const std::string& value) {
    // Both the column name and the value are pasted into the statement as they are, so a text or
    // blob value must bring its own SQL quoting. The random hash lets a test add several keys that
    // are otherwise alike.
    exec(fmt::format("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, {}) "
                     "VALUES (randomblob(32), '{}', 'client', 'member', 0, 1, {})",
                     column, OFFICE, value));
  }
  std::string tags_of(const proto::EndpointId& id) {
    // The inner select sorts the tags so that the joined text can be compared with a fixed string.
    // With no tags group_concat yields NULL, which is returned as an empty string.
    SQLite::Statement tags(db_, "SELECT group_concat(tag) FROM (SELECT tag FROM device_tags WHERE "
                                "device = ?1 ORDER BY tag)");
    tags.bind(1, id.bytes().data(), 32);
    tags.executeStep();
    return tags.getColumn(0).isNull() ? "" : tags.getColumn(0).getString();
  }
};

TEST_F(DeviceChangesTest, OnlyADeviceWaitingForItsFirstApprovalIsApproved) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  add_device(device_id(2), OFFICE, "phone", "client");
  exec("UPDATE devices SET approved = 0 WHERE name = 'laptop'");

  // The spaces around the name show that it is trimmed before the lookup.
  base::Result<proto::Device> approved = approve_device(store_, OFFICE, " laptop ", 2000);
  ASSERT_TRUE(approved.has_value()) << approved.error().chain_text();
  EXPECT_EQ(approved->name, "laptop");
  EXPECT_EQ(approved->status, proto::DeviceStatus::Active);
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices WHERE name = 'laptop'").getInt(), 1);

  // Laptop was approved just above and phone never waited, and both get the same refusal:
  // approving twice is an error, not a silent success.
  EXPECT_EQ(testing::store_error_of(approve_device(store_, OFFICE, "laptop", 2000).error()),
            StoreError::invalid("laptop is not waiting for approval"));
  EXPECT_EQ(testing::store_error_of(approve_device(store_, OFFICE, "phone", 2000).error()),
            StoreError::invalid("phone is not waiting for approval"));
  EXPECT_EQ(testing::store_error_of(approve_device(store_, OFFICE, "ghost", 2000).error()),
            StoreError::not_found("device ghost"));
}

TEST_F(DeviceChangesTest, RemovingADeviceTakesTheKeysItMadeAndTheRulesNamingIt) {
  add_device(device_id(1), OFFICE, "build", "agent");
  add_device(device_id(2), OFFICE, "laptop", "client");
  add_person(5, OFFICE, "ada@example.com");
  // Ties laptop to person 5, whose join key must outlast the removal of build.
  exec("UPDATE devices SET user_id = 5 WHERE name = 'laptop'");
  exec(fmt::format("INSERT INTO device_tags VALUES (X'{}', 'web')", device_id(1).to_string()));
  add_rule_row("build", "*", 1);            // 1: names it as from
  add_rule_row("laptop", "build", 1);       // 2: names it as to
  add_rule_row("tag:web", "*", 1);          // 3: by tag: stays
  add_rule_row("laptop", "build", 0, "22"); // 4: a rule for ports naming it
  add_rule_row("laptop", "*", 0, "22");     // 5: stays
  add_rule_row("laptop", "BUILD", 1);       // 6: does not read: stays
  const std::string build_id = "X'" + device_id(1).to_string() + "'";
  // Two keys made by build, which must go with it, and one belonging to a person, which must stay.
  add_key("created_by", build_id);
  add_key("created_by", build_id);
  add_key("user_id", "5");

  // The device is named by its id in text form here; the repeated call at the end uses its name.
  base::Result<RemovedDevice> removed =
      control::remove_device(store_, OFFICE, device_id(1).to_string(), 2000);
  ASSERT_TRUE(removed.has_value()) << removed.error().chain_text();
  EXPECT_EQ(removed->device.name, "build");
  EXPECT_EQ(removed->with.join_keys, 2u);
  ASSERT_EQ(removed->with.rules.size(), 2u);
  EXPECT_EQ(removed->with.rules[0].id, 1u);
  EXPECT_EQ(removed->with.rules[1].id, 2u);
  ASSERT_EQ(removed->with.port_rules.size(), 1u);
  EXPECT_EQ(removed->with.port_rules[0].id, 4u);

  // Rule 3 stays even though build was the device given the tag web, because only rules that name
  // the device itself are taken. The two ports rules differ in the same way: 4 names build, 5 does
  // not.
  EXPECT_EQ(
      db_.execAndGet("SELECT group_concat(id) FROM (SELECT id FROM rules ORDER BY id)").getString(),
      "3,5,6");
  EXPECT_EQ(count_rows("join_keys"), 1);
  EXPECT_EQ(count_rows("device_tags"), 0);
  EXPECT_EQ(count_rows("devices"), 1);
  EXPECT_EQ(testing::store_error_of(control::remove_device(store_, OFFICE, "build", 2000).error()),
            StoreError::not_found("device build"));
}

TEST_F(DeviceChangesTest, SignedRulesLetOnlyAWaitingDeviceBeRemoved) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  add_device(device_id(2), OFFICE, "phone", "client");
  exec("UPDATE devices SET approved = 0 WHERE name = 'phone'");
  sign_rules(OFFICE);

  // Laptop is already approved, so signed rules block its removal; phone has approved set to 0 and
  // can still go.
  EXPECT_EQ(testing::store_error_of(control::remove_device(store_, OFFICE, "laptop", 2000).error()),
            StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)));
  ASSERT_TRUE(control::remove_device(store_, OFFICE, "phone", 2000).has_value());
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(name) FROM devices").getString(), "laptop");
}

TEST_F(DeviceChangesTest, TagChangesAreCheckedAndCountedWhole) {
  add_device(device_id(1), OFFICE, "build", "agent");
  std::vector<std::string> many;
  many.reserve(32);
  for (int i = 0; i < 32; ++i) {
    // Two digits make the text order match the numeric order, so the full list reads t00 to t31
    // and its first four characters are the t00 and comma that a later case cuts off.
    many.push_back(fmt::format("t{:02}", i));
  }
  ASSERT_TRUE(set_device_tags(store_, OFFICE, "build", many, {}, 2000).has_value());
  const std::string full = tags_of(device_id(1));

  using Tags = std::vector<std::string>;
  struct Case {
    const char* name;
    Tags added;
    Tags removed;
    std::optional<StoreError> refusal;
    std::string want;
  };
  // The cases run against one device and build on each other. It starts with 32 tags, the most
  // allowed, so a malformed tag being refused as invalid shows that spelling is checked before the
  // count. Swapping t00 for a new tag passes because the limit applies to the outcome: 32 - 1 + 1
  // = 32. Adding t01 again does not count twice, and t01 both removed and added ends up present,
  // which the reverse order would lose.
  const Case cases[] = {
      {"33 bytes",
       {std::string(33, 'a')},
       {},
       StoreError::invalid(fmt::format(
           "invalid tag {}: use 1-32 lower-case letters, digits or dashes", std::string(33, 'a'))),
       full},
      {"a bad tag to remove",
       {},
       {"-x"},
       StoreError::invalid(
           std::string("invalid tag -x: use 1-32 lower-case letters, digits or dashes")),
       full},
      {"upper case is refused, not lowered",
       {"Web"},
       {},
       StoreError::invalid(
           std::string("invalid tag Web: use 1-32 lower-case letters, digits or dashes")),
       full},
      {"a 33rd tag", {"more"}, {}, StoreError::invalid(std::string(mesh::TOO_MANY_TAGS)), full},
      {"one in, one out",
       {std::string(32, 'z')},
       {"t00"},
       std::nullopt,
       full.substr(4) + "," + std::string(32, 'z')},
      {"a tag it has is no error",
       {"t01"},
       {},
       std::nullopt,
       full.substr(4) + "," + std::string(32, 'z')},
      {"removed before added",
       {"t01"},
       {"t01"},
       std::nullopt,
       full.substr(4) + "," + std::string(32, 'z')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    base::Result<proto::Device> changed =
        set_device_tags(store_, OFFICE, "build", test.added, test.removed, 2000);
    if (test.refusal) {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(testing::store_error_of(changed.error()), *test.refusal);
    } else {
      ASSERT_TRUE(changed.has_value()) << changed.error().chain_text();
      EXPECT_EQ(fmt::format("{}", fmt::join(changed->tags, ",")), test.want);
    }
    // Checked after refusals too: a refused change must leave the stored tags as they were.
    EXPECT_EQ(tags_of(device_id(1)), test.want);
  }
  EXPECT_EQ(testing::store_error_of(
                set_device_tags(store_, OFFICE, "ghost", Tags{"a"}, {}, 2000).error()),
            StoreError::not_found("device ghost"));
}

TEST_F(DeviceChangesTest, WhatADeviceReportsIsStoredCleaned) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  // Each kind of cleaning has its own field: the line break inside the name and the trailing
  // control character 0x7f are dropped, and 300 characters are cut to 256. The plain linux passes
  // through unchanged.
  ASSERT_TRUE(update_device_hello(store_, device_id(1),
                                  {"lap\ntop", "linux", std::string(300, 'a'), "2.0\x7f"})
                  .has_value());
  ASSERT_TRUE(set_device_last_seen(store_, device_id(1), 4242).has_value());
  const proto::Device device = get_device(store_, device_id(1), 5000).value().value().device;
  EXPECT_EQ(device.info, (proto::DeviceInfo{"laptop", "linux", std::string(256, 'a'), "2.0"}));
  EXPECT_EQ(device.last_seen_ms, 4242u);
  // A device without a row is no failure.
  EXPECT_TRUE(update_device_hello(store_, device_id(9), {}).has_value());
  EXPECT_TRUE(set_device_last_seen(store_, device_id(9), 1).has_value());
}

} // namespace
} // namespace quorvel::control

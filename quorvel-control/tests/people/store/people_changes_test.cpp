#include "quorvel/control/people/store/people.h"

#include "../../network_fixture.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

constexpr std::int64_t WEEK_MS = std::int64_t{7} * 24 * 3600 * 1000;

class PeopleChangesTest : public NetworkStoreTest {
protected:
  // A join key with its name in `created_by_name` and the given columns set; the values are
  // SQL text of the test's own.
  void add_key(const std::string& name, const std::string& columns, const std::string& values,
               bool reusable = false) {
    exec(fmt::format("INSERT INTO join_keys (hash, network, kind, role, reusable, created_ms, "
                     "created_by_name, {}) VALUES (randomblob(32), '{}', 'client', 'member', {}, "
                     "1, '{}', {})",
                     columns, OFFICE, reusable ? 1 : 0, name, values));
  }
  std::string keys() {
    return db_
        .execAndGet("SELECT group_concat(created_by_name || ':' || COALESCE(expires_ms, 'never'), "
                    "' ') FROM (SELECT * FROM join_keys ORDER BY created_by_name)")
        .getString();
  }
};

TEST_F(PeopleChangesTest, AddingAPersonKeepsTheNormalAddressAndLiftsARemoval) {
  struct Case {
    const char* name;
    std::string email;
    std::string person_name;
    std::optional<StoreError> refusal;
    std::string want_email;
  };
  std::string long_name;
  for (int i = 0; i < 43; ++i) {
    long_name += "\xe2\x82\xac"; // three bytes each: 129 bytes in 43 characters
  }
  const Case cases[] = {
      {"capitals and spaces", "  Ada@Example.COM\n", " Ada ", std::nullopt, "ada@example.com"},
      {"not an address", "ada.example.com", "Ada",
       StoreError::invalid("invalid email address ada.example.com"), ""},
      {"129 bytes in 43 characters", "bo@example.com", long_name,
       StoreError::invalid(std::string(mesh::NAME_TOO_LONG)), ""},
      {"128 bytes with spaces around", "bo@example.com", "  " + std::string(128, 'b') + " ",
       std::nullopt, "bo@example.com"},
      {"already there in other letters", "ADA@example.com", "Ada",
       StoreError::invalid("ada@example.com is already in this network"), ""},
      {"letters beyond ASCII lowered", "\xc3\x85SA@example.com", "", std::nullopt,
       "\xc3\xa5sa@example.com"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string before = testing::dump_rows(path_);
    base::Result<UserRow> added =
        add_user(store_, OFFICE, test.email, test.person_name, proto::MemberRole::Member, 5);
    if (test.refusal) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(testing::store_error_of(added.error()), *test.refusal);
      EXPECT_EQ(testing::dump_rows(path_), before);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().chain_text();
    EXPECT_EQ(added->user.email, test.want_email);
    EXPECT_EQ(added->user.name, std::string(proto::trim_white_space(test.person_name)));
    EXPECT_EQ(added->user.created_ms, 5u);
    EXPECT_EQ(find_user_by_email(store_, OFFICE, test.email).value(), *added);
  }

  // A removal blocks the address in its normal form; adding the person again in other letters
  // lifts it.
  ASSERT_TRUE(remove_user(store_, OFFICE, "\xc3\xa5sa@example.com", 5).has_value());
  EXPECT_EQ(db_.execAndGet("SELECT email FROM blocked").getString(), "\xc3\xa5sa@example.com");
  ASSERT_TRUE(add_user(store_, OFFICE, "\xc3\x85sa@EXAMPLE.com", "", proto::MemberRole::Admin, 6)
                  .has_value());
  EXPECT_EQ(count_rows("blocked"), 0);
}

TEST_F(PeopleChangesTest, ANewRoleChangesThePersonsJoinKeys) {
  add_person(1, OFFICE, "ada@example.com", "admin");
  add_person(2, OFFICE, "bo@example.com", "admin");
  add_device(device_id(1), OFFICE, "ada-laptop", "client");
  exec("UPDATE devices SET user_id = 1");
  const std::string laptop = "X'" + device_id(1).to_string() + "'";
  add_key("by-ada", "created_by_user", "1");
  add_key("by-ada-laptop", "created_by", laptop);
  add_key("for-ada-by-bo", "user_id, created_by_user", "1, 2");
  add_key("by-bo", "created_by_user", "2");

  base::Result<ChangedRole> member =
      set_user_role(store_, OFFICE, "ADA@example.com ", proto::MemberRole::Member, 1000);
  ASSERT_TRUE(member.has_value()) << member.error().chain_text();
  EXPECT_EQ(member->person.user.role, proto::MemberRole::Member);
  EXPECT_EQ(member->deleted_keys, 2u);
  EXPECT_EQ(keys(), "by-bo:never for-ada-by-bo:never");

  exec("DELETE FROM join_keys");
  add_key("never", "user_id", "1");
  add_key("later", "user_id, expires_ms", fmt::format("1, {}", 1000 + WEEK_MS + 1));
  add_key("sooner", "user_id, expires_ms", "1, 2000");
  add_key("reusable", "user_id", "1", true);
  add_key("other", "user_id", "2");
  base::Result<ChangedRole> admin =
      set_user_role(store_, OFFICE, "ada@example.com", proto::MemberRole::Admin, 1000);
  ASSERT_TRUE(admin.has_value()) << admin.error().chain_text();
  EXPECT_EQ(admin->person.user.role, proto::MemberRole::Admin);
  EXPECT_EQ(admin->deleted_keys, 1u);
  EXPECT_EQ(keys(), fmt::format("later:{0} never:{0} other:never sooner:2000", 1000 + WEEK_MS));

  // The cap saturates instead of wrapping at the end of time.
  set_user_role(store_, OFFICE, "ada@example.com", proto::MemberRole::Admin,
                std::numeric_limits<std::uint64_t>::max())
      .value();
  EXPECT_EQ(db_.execAndGet("SELECT expires_ms FROM join_keys WHERE created_by_name = 'sooner'")
                .getInt64(),
            2000);

  EXPECT_EQ(testing::store_error_of(
                set_user_role(store_, OFFICE, " Nobody@example.com", proto::MemberRole::Admin, 1)
                    .error()),
            StoreError::not_found("person  Nobody@example.com"));
}

TEST_F(PeopleChangesTest, RemovingAPersonTakesTheirDevicesKeysAndRulesAndBlocksTheAddress) {
  add_person(1, OFFICE, "ada@example.com");
  add_person(2, OFFICE, "bo@example.com");
  exec("UPDATE users SET issuer = 'https://id.example', subject = 's-1' WHERE id = 1");
  add_device(device_id(1), OFFICE, "ada-laptop", "client");
  add_device(device_id(2), OFFICE, "ada-phone", "client");
  add_device(device_id(3), OFFICE, "bo-laptop", "client");
  add_device(device_id(4), OFFICE, "build", "agent");
  exec("UPDATE devices SET user_id = 1 WHERE name LIKE 'ada-%'");
  exec("UPDATE devices SET user_id = 2 WHERE name = 'bo-laptop'");
  add_rule_row("ada-phone", "build", 1);
  add_rule_row("bo-laptop", "build", 1);
  add_rule_row("ada-laptop", "build", 0, "22");
  add_rule_row("user:ada@example.com", "*", 1);
  add_key("by-ada-phone", "created_by", "X'" + device_id(2).to_string() + "'");
  add_key("by-ada", "created_by_user", "1");
  add_key("for-ada", "user_id", "1");
  add_key("for-bo", "user_id", "2");

  base::Result<RemovedUser> removed = remove_user(store_, OFFICE, " ADA@example.com", 2000);
  ASSERT_TRUE(removed.has_value()) << removed.error().chain_text();
  EXPECT_EQ(removed->user.user.email, "ada@example.com");
  ASSERT_EQ(removed->devices.size(), 2u);
  EXPECT_EQ(removed->devices[0].name, "ada-laptop");
  EXPECT_EQ(removed->devices[1].name, "ada-phone");
  EXPECT_EQ(removed->with.join_keys, 3u);
  ASSERT_EQ(removed->with.rules.size(), 1u);
  EXPECT_EQ(removed->with.rules[0].id, 1u);
  ASSERT_EQ(removed->with.port_rules.size(), 1u);
  EXPECT_EQ(removed->with.port_rules[0].id, 3u);

  EXPECT_EQ(db_.execAndGet("SELECT group_concat(name) FROM (SELECT name FROM devices ORDER BY "
                           "name)")
                .getString(),
            "bo-laptop,build");
  // Only rules that name a removed device go; one naming the person by address stays.
  EXPECT_EQ(
      db_.execAndGet("SELECT group_concat(id) FROM (SELECT id FROM rules ORDER BY id)").getString(),
      "2,4");
  EXPECT_EQ(keys(), "for-bo:never");
  EXPECT_EQ(db_.execAndGet("SELECT network || ' ' || email || ' ' || issuer || ' ' || subject "
                           "FROM blocked")
                .getString(),
            std::string(OFFICE) + " ada@example.com https://id.example s-1");
  EXPECT_EQ(count_rows("users"), 1);

  EXPECT_EQ(testing::store_error_of(remove_user(store_, OFFICE, "ADA@example.com", 2000).error()),
            StoreError::not_found("person ADA@example.com"));
  EXPECT_EQ(testing::store_error_of(remove_user(store_, HOME, "bo@example.com", 2000).error()),
            StoreError::not_found("person bo@example.com"));
}

} // namespace
} // namespace quorvel::control

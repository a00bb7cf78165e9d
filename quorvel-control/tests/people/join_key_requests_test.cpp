// Join keys and invitations made through the control routes, and the device list, against a
// store on a real file.

#include "../admin_requests_fixture.h"

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::AdminRequestsTest;
using testing::OFFICE;
using Request = proto::ControlRequest;

const proto::DeviceKind CLIENT = proto::DeviceKind::Client;
const proto::DeviceKind MACHINE = proto::DeviceKind::Agent;
const proto::MemberRole ADMIN_ROLE = proto::MemberRole::Admin;
const proto::MemberRole MEMBER_ROLE = proto::MemberRole::Member;

proto::ControlError error(proto::ControlErrorCode code, std::string_view text) {
  return {code, std::string(text)};
}

class JoinKeyRequestsTest : public AdminRequestsTest {
protected:
  // The key's person and role as stored, "nobody" for none.
  std::string key_row(const std::string& key) {
    SQLite::Statement row(db_, "SELECT COALESCE(u.email, 'nobody') || ' ' || k.role FROM "
                               "join_keys k LEFT JOIN users u ON u.id = k.user_id WHERE k.hash "
                               "= ?1");
    const JoinKeyHash hash = join_key_hash(key);
    row.bind(1, hash.data(), static_cast<int>(hash.size()));
    return row.executeStep() ? row.getColumn(0).getString() : "no key";
  }

  // The ticket is the network's join ticket for `key`.
  void expect_ticket_carries(const std::optional<std::string>& ticket, const std::string& key) {
    std::optional<base::Result<proto::JoinTicket>> wanted = transport::testing::run(
        io_, relays_for_network(server_.store(), server_.identity(), OFFICE, key));
    ASSERT_TRUE(wanted && *wanted);
    EXPECT_EQ(ticket, mesh::encode_join_ticket(**wanted).value());
  }
};

TEST_F(JoinKeyRequestsTest, AMemberMakesOnlyShortSingleUseKeysForTheirOwnComputers) {
  struct Case {
    const char* name;
    Request::CreateJoinKey asked;
    proto::ControlError want;
  };
  const Case cases[] = {
      {"reusable",
       {CLIENT, MEMBER_ROLE, true, 600, std::nullopt},
       error(proto::ControlErrorCode::Forbidden, ONLY_SINGLE_USE_OWN_KEYS)},
      {"a machine key",
       {MACHINE, MEMBER_ROLE, false, 600, std::nullopt},
       error(proto::ControlErrorCode::Forbidden, ONLY_SINGLE_USE_OWN_KEYS)},
      {"for somebody else",
       {CLIENT, MEMBER_ROLE, false, 600, "ada@example.com"},
       error(proto::ControlErrorCode::Forbidden, ONLY_OWN_DEVICE_KEYS)},
      {"for the own address with blanks around it",
       {CLIENT, MEMBER_ROLE, false, 600, " bo@example.com"},
       error(proto::ControlErrorCode::Forbidden, ONLY_OWN_DEVICE_KEYS)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(refusal_of(BO, {test.asked}), test.want);
  }
  // A machine belongs to nobody, whatever its role.
  EXPECT_EQ(
      refusal_of(BUILD, {Request::CreateJoinKey{CLIENT, MEMBER_ROLE, false, 600, std::nullopt}}),
      error(proto::ControlErrorCode::Forbidden, proto::ONLY_ADMIN_DEVICES));
  EXPECT_EQ(count_rows("join_keys"), 0);
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
}

TEST_F(JoinKeyRequestsTest, AMembersOwnKeyLastsAtMostAnHourAndIsForTheirPersonAsStored) {
  struct Case {
    std::uint64_t asked_secs;
    std::optional<std::string> person;
    std::uint64_t lasts_secs;
    std::string activity;
  };
  const Case cases[] = {
      {0, std::nullopt, 3600,
       "created a single-use client join key for bo@example.com (expires in 60m)"},
      {86400, std::nullopt, 3600,
       "created a single-use client join key for bo@example.com (expires in 60m)"},
      {3600, std::nullopt, 3600,
       "created a single-use client join key for bo@example.com (expires in 60m)"},
      {3599, std::nullopt, 3599,
       "created a single-use client join key for bo@example.com (expires in 59m)"},
      {600, "BO@Example.COM", 600,
       "created a single-use client join key for bo@example.com (expires in 10m)"},
      {1, "bo@example.com", 1,
       "created a single-use client join key for bo@example.com (expires in 1s)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.asked_secs);
    // The role asked for goes to the store, which gives a person's key the person's own role.
    const auto made = std::get<proto::ControlReply::JoinKey>(
        reply_of(BO,
                 {Request::CreateJoinKey{CLIENT, ADMIN_ROLE, false, test.asked_secs, test.person}})
            .value);
    EXPECT_EQ(made.expires_ms, clock_.unix_time_ms() + test.lasts_secs * 1000);
    EXPECT_EQ(key_row(made.key), "bo@example.com member");
    EXPECT_EQ(testing::control_records(db_).back(), test.activity);
    expect_ticket_carries(made.ticket, made.key);
  }
  EXPECT_EQ(announced(), 0);
}

TEST_F(JoinKeyRequestsTest, AnAdminsKeysAreWordedByWhatTheyEnrol) {
  struct Case {
    Request::CreateJoinKey asked;
    std::string stored;
    std::string activity;
  };
  const Case cases[] = {
      {{CLIENT, MEMBER_ROLE, false, 0, std::nullopt},
       "nobody member",
       "created a single-use client join key (no expiry)"},
      {{MACHINE, ADMIN_ROLE, true, 172800, std::nullopt},
       "nobody member",
       "created a reusable machine join key (expires in 2d)"},
      {{CLIENT, ADMIN_ROLE, false, 7200, std::nullopt},
       "nobody admin",
       "created a single-use admin client join key (expires in 2h)"},
      // The person's own role shows, not the one asked for.
      {{CLIENT, MEMBER_ROLE, false, 3600, "CY@example.com"},
       "cy@example.com admin",
       "created a single-use admin client join key for cy@example.com (expires in 60m)"},
      {{CLIENT, ADMIN_ROLE, false, 119, "bo@example.com"},
       "bo@example.com member",
       "created a single-use client join key for bo@example.com (expires in 119s)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.activity);
    const auto made = std::get<proto::ControlReply::JoinKey>(
        reply_of(ADA, {Request::CreateJoinKey{test.asked}}).value);
    EXPECT_EQ(key_row(made.key), test.stored);
    EXPECT_EQ(testing::control_records(db_).back(), test.activity);
    expect_ticket_carries(made.ticket, made.key);
  }
  EXPECT_EQ(announced(), 0);

  const std::size_t keys = count_rows("join_keys");
  EXPECT_EQ(refusal_of(ADA, {Request::CreateJoinKey{CLIENT, ADMIN_ROLE, true, 3600, std::nullopt}}),
            error(proto::ControlErrorCode::Invalid, mesh::ADMIN_KEYS_NOT_REUSABLE));
  EXPECT_EQ(refusal_of(ADA, {Request::CreateJoinKey{CLIENT, ADMIN_ROLE, false, 0, std::nullopt}}),
            error(proto::ControlErrorCode::Invalid, mesh::ADMIN_INVITES_LAST_A_WEEK));
  EXPECT_EQ(
      refusal_of(ADA, {Request::CreateJoinKey{MACHINE, MEMBER_ROLE, false, 0, "bo@example.com"}}),
      error(proto::ControlErrorCode::Invalid, mesh::MACHINES_BELONG_TO_NOBODY));
  EXPECT_EQ(count_rows("join_keys"), static_cast<std::int64_t>(keys));
}

TEST_F(JoinKeyRequestsTest, UnderSignedRulesOnlyAMembersOwnKeyIsStillMade) {
  sign_rules(OFFICE);
  EXPECT_EQ(
      refusal_of(ADA, {Request::CreateJoinKey{CLIENT, MEMBER_ROLE, false, 600, std::nullopt}}),
      error(proto::ControlErrorCode::Invalid, SIGNED_RULES_REFUSAL));
  EXPECT_TRUE(answer(BO, {Request::CreateJoinKey{CLIENT, MEMBER_ROLE, false, 600, std::nullopt}}));
  EXPECT_EQ(count_rows("join_keys"), 1);
}

TEST_F(JoinKeyRequestsTest, AnInviteThatMakesAnAdminLastsAtMostAWeek) {
  struct Case {
    proto::MemberRole role;
    std::uint64_t secs;
    bool added;
  };
  const Case cases[] = {{ADMIN_ROLE, 604801, false},
                        {ADMIN_ROLE, 0, false},
                        {ADMIN_ROLE, 604800, true},
                        {MEMBER_ROLE, 0, true}};
  std::int64_t users = count_rows("users");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.secs);
    const std::string email =
        fmt::format("p{}-{}@example.com", test.secs, test.role == ADMIN_ROLE ? "admin" : "member");
    auto answered = answer(ADA, {Request::AddUser{email, "P", test.role, test.secs}});
    if (!test.added) {
      EXPECT_EQ(answered.error(),
                error(proto::ControlErrorCode::Invalid, mesh::ADMIN_INVITES_LAST_A_WEEK));
      EXPECT_EQ(count_rows("users"), users) << "refused before the person is added";
      continue;
    }
    ASSERT_TRUE(answered) << answered.error().message;
    ++users;
    const auto& added = std::get<proto::ControlReply::UserAdded>(answered->value);
    EXPECT_EQ(added.expires_ms, test.secs == 0
                                    ? std::nullopt
                                    : std::optional(clock_.unix_time_ms() + test.secs * 1000));
  }
  EXPECT_EQ(
      testing::control_records(db_),
      (std::vector<std::string>{"added p604800-admin@example.com as admin and created an invite",
                                "added p0-member@example.com as member and created an invite"}));
  EXPECT_EQ(announced(), 0);
}

TEST_F(JoinKeyRequestsTest, AnInviteCarriesAKeyForTheNewPerson) {
  const auto added = std::get<proto::ControlReply::UserAdded>(
      reply_of(ADA, {Request::AddUser{" Dan@Example.com ", " Dan ", ADMIN_ROLE, 3600}}).value);
  EXPECT_EQ(added.user.email, "dan@example.com");
  EXPECT_EQ(added.user.name, "Dan");
  EXPECT_EQ(added.user.role, ADMIN_ROLE);
  // The invitation's key is the one made for the new person.
  SQLite::Statement key(db_, "SELECT COUNT(*) FROM join_keys k JOIN users u ON u.id = k.user_id "
                             "WHERE u.email = 'dan@example.com' AND k.role = 'admin' AND "
                             "k.reusable = 0");
  ASSERT_TRUE(key.executeStep());
  EXPECT_EQ(key.getColumn(0).getInt(), 1);
  ASSERT_TRUE(added.ticket);
  EXPECT_TRUE(added.ticket->starts_with(mesh::JOIN_TICKET_PREFIX)) << *added.ticket;
  EXPECT_EQ(testing::control_records(db_),
            std::vector<std::string>{"added dan@example.com as admin and created an invite"});

  // The store's refusal of a person who is already there is answered, and nothing recorded.
  EXPECT_EQ(refusal_of(ADA, {Request::AddUser{"dan@example.com", "Dan", MEMBER_ROLE, 0}}),
            error(proto::ControlErrorCode::Invalid,
                  std::string("dan@example.com is already in this network")));
  EXPECT_EQ(testing::control_records(db_).size(), 1u);
}

TEST_F(JoinKeyRequestsTest, ThePeoplesDevicesListTheirNetwork) {
  EXPECT_EQ(refusal_of(BUILD, {Request::ListDevices{}}),
            error(proto::ControlErrorCode::Forbidden, AGENTS_CANNOT_LIST_NETWORK));
  const auto listed =
      std::get<proto::ControlReply::Devices>(reply_of(BO, {Request::ListDevices{}}).value);
  std::vector<std::string> names;
  for (const proto::Device& device : listed.devices) {
    names.push_back(device.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"build", "ada-laptop", "bo-laptop", "cy-laptop"}));
}

} // namespace
} // namespace quorvel::control

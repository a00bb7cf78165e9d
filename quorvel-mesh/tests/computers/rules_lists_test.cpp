#include "quorvel/mesh/computers/rules_lists.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::rules_lists_test {
namespace {

using proto::DeviceKind;
using proto::JoinKeyInfo;
using proto::MemberRole;
using proto::User;
using testing::bytes_of;
using testing::id_of;

constexpr std::uint64_t NOW = 1'700'000'000'000;

const EndpointId LAPTOP = id_of(1);
const EndpointId DESK = id_of(2);
const EndpointId NAS = id_of(3);

Invite invite(std::uint8_t gate, std::optional<std::uint32_t> owner, MemberRole role,
              std::uint64_t made_ms, EndpointId by,
              std::optional<std::uint64_t> until_ms = std::nullopt) {
  Invite i;
  i.gate = bytes_of(gate);
  i.kind = DeviceKind::Client;
  i.owner = owner;
  i.role = role;
  i.made_ms = made_ms;
  i.until_ms = until_ms;
  i.by = by;
  return i;
}

// Ann (1, an admin) with a laptop and a phone, Ann of another address (2, a member) and Carol
// (3, a member) with a desk; Dave (4) and Eve (5, stored with a capital) are in the directory
// without a role. The machine "nas" belongs to nobody.
RulesDraft office() {
  RulesDraft draft;
  draft.directory.people = {
      {3, "carol@example.org", "Carol", 30}, {1, "ann@example.org", "Ann", 10},
      {4, "dave@example.org", "Dave", 40},   {2, "ann@example.org.uk", "Ann UK", 20},
      {5, "Eve@example.org", "Eve", 50},
  };
  draft.document.people = {{1, MemberRole::Admin},
                           {2, MemberRole::Member},
                           {3, MemberRole::Member},
                           {5, MemberRole::Member}};
  draft.document.devices = {
      {LAPTOP, "laptop", proto::Place::App, MemberRole::Admin, 1, {}, 1, 0},
      {id_of(9), "phone", proto::Place::App, MemberRole::Admin, 1, {}, 2, 0},
      {DESK, "desk", proto::Place::App, MemberRole::Member, 3, {}, 3, 0},
      {NAS, "nas", proto::Place::Machine, MemberRole::Member, std::nullopt, {}, 4, 0},
  };
  draft.document.invites = {
      invite(0xa1, 1, MemberRole::Admin, 100, LAPTOP),
      invite(0xb2, 3, MemberRole::Admin, 200, DESK, NOW + 1),
      invite(0xc3, 4, MemberRole::Admin, 50, LAPTOP),
      invite(0xd4, std::nullopt, MemberRole::Admin, 200, NAS),
      // Ends this very millisecond.
      invite(0xe5, std::nullopt, MemberRole::Member, 300, LAPTOP, NOW),
      invite(0xf6, 8, MemberRole::Member, 10, id_of(0x77)),
  };
  return draft;
}

TEST(RulesLists, PeopleAreThoseWithARoleByAddress) {
  const std::vector<User> people = people_from_draft(office());
  const std::vector<User> expected = {
      {"Eve@example.org", "Eve", MemberRole::Member, 0, 50},
      {"ann@example.org", "Ann", MemberRole::Admin, 2, 10},
      {"ann@example.org.uk", "Ann UK", MemberRole::Member, 0, 20},
      {"carol@example.org", "Carol", MemberRole::Member, 1, 30},
  };
  EXPECT_EQ(people, expected);
}

TEST(RulesLists, OpenJoinKeysNewestFirst) {
  const std::vector<JoinKeyInfo> keys = join_keys_from_draft(office(), NOW);
  const std::vector<JoinKeyInfo> expected = {
      // A member person's key makes no admin; made at the same time, the draft's order holds.
      {"b2b2b2b2b2b2", DeviceKind::Client, MemberRole::Member, false, "carol@example.org",
       "desk (carol@example.org)", 200, NOW + 1, 0},
      {"d4d4d4d4d4d4", DeviceKind::Client, MemberRole::Admin, false, std::nullopt, "nas", 200,
       std::nullopt, 0},
      {"a1a1a1a1a1a1", DeviceKind::Client, MemberRole::Admin, false, "ann@example.org",
       "laptop (ann@example.org)", 100, std::nullopt, 0},
      // A person without a role makes no admin either.
      {"c3c3c3c3c3c3", DeviceKind::Client, MemberRole::Member, false, "dave@example.org",
       "laptop (ann@example.org)", 50, std::nullopt, 0},
      // Nobody numbered 8, no device of the rules made it.
      {"f6f6f6f6f6f6", DeviceKind::Client, MemberRole::Member, false, std::nullopt, "", 10,
       std::nullopt, 0},
  };
  EXPECT_EQ(keys, expected);
}

TEST(RulesLists, FindingAPersonByAddress) {
  const RulesDraft draft = office();
  auto ann = find_person_by_email(draft, "  ANN@Example.org \t");
  ASSERT_TRUE(ann) << ann.error().chain_text();
  EXPECT_EQ(ann->name, "Ann");

  struct Case {
    const char* typed;
    const char* refusal;
  };
  const Case refused[] = {
      // In the directory, but without a role.
      {"dave@example.org", "dave@example.org is not in this network, as far as this device knows"},
      // Stored with a capital: what is looked for is always lower case.
      {"Eve@example.org", "eve@example.org is not in this network, as far as this device knows"},
      {" nobody@example.org", "nobody@example.org is not in this network, as far as this device "
                              "knows"},
  };
  for (const Case& c : refused) {
    auto found = find_person_by_email(draft, c.typed);
    ASSERT_FALSE(found) << c.typed;
    EXPECT_EQ(found.error().message(), c.refusal);
    EXPECT_EQ(found.error().kind(), base::ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace quorvel::mesh::rules_lists_test

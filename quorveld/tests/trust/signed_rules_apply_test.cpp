/*
 * Checks how one network document becomes the rules that a single machine enforces, and how these
 * reach its `Trust`. The fixture builds a small network; each test adds the rules it needs to the
 * document, derives for this machine and compares the result by value. What counts depends on the
 * document and also on what the machine offers and on the time passed in, so nothing here reads a
 * clock. The last tests store a derivation in a `Trust` and check what a start makes of signed
 * rules with and without the control peers' file.
 */
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "../new_id.h"

#include "quorvel/agent/control_link/control_peers_file.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using proto::Selector;

// The moment every derivation uses unless a test passes its own; `member` dates its renewals from
// it.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

using testing::new_id;

proto::Subnet subnet(std::string_view address, std::uint8_t length) {
  return proto::Subnet{base::IpAddress::parse(address).value(), length};
}

// A network of this machine "nas", another machine "db", an admin's laptop and a phone.
class DeriveRulesTest : public ::testing::Test {
protected:
  // The order of `devices` matters, as the roles are set by index: 2 is the laptop and 3 the
  // phone. Both devices are given the admin role, but the laptop's owner is an admin person and
  // the phone's owner a plain member, which sets up the check of who counts as admin.
  DeriveRulesTest() {
    document_.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
    document_.devices = {
        member(me_, "nas", proto::Place::Machine, {"servers"}, std::nullopt, 7),
        member(db_, "db", proto::Place::Machine, {"servers"}, std::nullopt, 9),
        member(laptop_, "laptop", proto::Place::App, {}, 1),
        member(phone_, "phone", proto::Place::App, {}, 2),
    };
    document_.devices[2].role = proto::MemberRole::Admin;
    document_.devices[3].role = proto::MemberRole::Admin;
    // Arbitrary bytes: the derivation is expected to pass the setting on as it is, without reading
    // it.
    document_.run_as = {1, 2, 3};
  }

  static mesh::Member member(const crypto::EndpointId& id, std::string name, proto::Place place,
                             std::vector<std::string> tags, std::optional<std::uint32_t> owner,
                             std::optional<std::uint16_t> host = std::nullopt) {
    mesh::Member m;
    m.id = id;
    m.name = std::move(name);
    m.place = place;
    m.tags = std::move(tags);
    m.owner = owner;
    m.host = host;
    // One second before `NOW_MS`, so an age limit of 1 s runs out exactly at `NOW_MS`.
    m.renewed_ms = NOW_MS - 1000;
    return m;
  }
  // With no arguments the machine offers no subnets and no exit, so approvals of either have no
  // effect.
  DerivedRules derive(std::vector<proto::Subnet> offers = {}, bool exit_offered = false,
                      std::uint64_t now = NOW_MS) const {
    return derive_rules_for_machine(document_, me_, offers, exit_offered, now);
  }

  crypto::EndpointId me_ = new_id();
  crypto::EndpointId db_ = new_id();
  crypto::EndpointId laptop_ = new_id();
  crypto::EndpointId phone_ = new_id();
  mesh::Document document_;
};

TEST_F(DeriveRulesTest, PermissionsAndPortsFollowTheRulesThatReachThisMachine) {
  // Rules 1 and 3 reach this machine, one by its tag and one by its name, and their bits add up
  // for the laptop: 0x03 | 0x04 = 0x07. Rule 2 names only "db", so its 0x7f must appear nowhere.
  document_.access = {
      {1, {{Selector::Device{"laptop"}}, {Selector::Tag{"servers"}}, proto::Permissions{0x03}}},
      {2, {{Selector::Any{}}, {Selector::Device{"db"}}, proto::Permissions{0x7f}}},
      {3, {{Selector::Device{"laptop"}}, {Selector::Device{"nas"}}, proto::Permissions{0x04}}},
  };
  // The phone gets 22 from the first rule and 80-90 and 91-100 from the second; the two adjoining
  // ranges come out as one, 80-100. `Any` also covers this machine, yet it gets no entry for
  // itself.
  document_.ports = {
      {1, {{Selector::Any{}}, {Selector::Device{"nas"}}, {{22, 22}}}},
      {2, {{Selector::Device{"phone"}}, {Selector::Tag{"servers"}}, {{80, 90}, {91, 100}}}},
  };
  const DerivedRules derived = derive();
  ASSERT_TRUE(derived.signed_grants);
  EXPECT_EQ(derived.signed_grants->permissions,
            (PeerPermissions{{laptop_, proto::Permissions{0x07}}}));
  EXPECT_EQ(derived.signed_grants->ports,
            (PeerPorts{{db_, {{22, 22}}}, {laptop_, {{22, 22}}}, {phone_, {{22, 22}, {80, 100}}}}));
  EXPECT_EQ(derived.own_host, 7);
  ASSERT_TRUE(derived.accounts);
  EXPECT_EQ(derived.accounts->setting, document_.run_as);
  EXPECT_EQ(derived.accounts->tags, (std::vector<std::string>{"servers"}));
}

TEST_F(DeriveRulesTest, DevicesWhoseAgeRanOutGetNothingAndAdminsAreCurrentAdminApps) {
  document_.access = {{1, {{Selector::Any{}}, {Selector::Any{}}, proto::Permissions{0x01}}}};
  // Only the laptop belongs to an admin person: the phone's admin role does not count.
  EXPECT_EQ(derive().approved.admins, (PeerSet{laptop_}));

  // Renewed plus the age is exactly now: run out.
  document_.settings.max_device_age_secs = 1;
  // Renewed at `NOW_MS` - 1000 plus 1 s of age gives `NOW_MS`, and the end itself no longer
  // counts.
  const DerivedRules expired = derive();
  EXPECT_TRUE(expired.approved.admins.empty());
  // "db" was renewed at the same moment and keeps its grant: the age limit applies to people's
  // apps, not to machines.
  EXPECT_EQ(expired.signed_grants->permissions, (PeerPermissions{{db_, proto::Permissions{1}}}));
  // One millisecond earlier the laptop is still within its age.
  EXPECT_EQ(derive({}, false, NOW_MS - 1).approved.admins, (PeerSet{laptop_}));
  // Zero means no limit, not an age of zero. The largest possible time shows that no renewal,
  // however old, then runs out.
  document_.settings.max_device_age_secs = 0;
  EXPECT_EQ(derive({}, false, std::numeric_limits<std::uint64_t>::max()).approved.admins,
            (PeerSet{laptop_}));
}

TEST_F(DeriveRulesTest, MachinesGetThePortsBetweenThemEitherWay) {
  // Seen from "nas", rule 1 leads away from it and rules 2 and 3 lead to it. "nas" itself carries
  // the tag "servers" and matches `Any`, but is not listed as its own counterpart.
  document_.machines = {
      {1, {{Selector::Device{"nas"}}, {Selector::Device{"db"}}, {{5432, 5432}}}},
      {2, {{Selector::Tag{"servers"}}, {Selector::Device{"nas"}}, {{22, 22}}}},
      // Rules between machines never concern people's devices.
      {3, {{Selector::Any{}}, {Selector::Device{"nas"}}, {{443, 443}}}},
  };
  const DerivedRules derived = derive();
  // Only "db" is left: the laptop and the phone match `Any` in rule 3 and still get no entry.
  ASSERT_EQ(derived.machines.size(), 1u);
  const MachineGrant& db = derived.machines.at(db_);
  EXPECT_EQ(db.to_here, (proto::PortRanges{{22, 22}, {443, 443}}));
  EXPECT_EQ(db.from_here, (proto::PortRanges{{5432, 5432}}));
  EXPECT_EQ(db.host, 9);
}

TEST_F(DeriveRulesTest, OnlyOfferedApprovedSubnetsCountAndBehindThemTheRulesDecide) {
  const proto::Subnet home = subnet("10.1.0.0", 16);
  const proto::Subnet office = subnet("10.2.0.0", 16);
  // "home" is approved twice for this machine and once for "db"; the result must list it once.
  document_.subnets.approved = {{1, me_, home}, {2, me_, home}, {3, me_, office}, {4, db_, home}};
  document_.subnets.rules = {
      {1, {{Selector::Device{"laptop"}}, subnet("10.1.2.0", 24), {{1, 65535}}}},
      {2, {{Selector::Device{"laptop"}}, subnet("10.1.3.4", 32), {{80, 80}}}},
      {3, {{Selector::Device{"phone"}}, subnet("10.2.0.0", 24), {{1, 65535}}}},
  };
  const DerivedRules derived = derive({home});
  EXPECT_EQ(derived.approved.subnets, (std::vector<proto::Subnet>{home}));
  ASSERT_TRUE(derived.behind.contains(laptop_));
  // The two halves of the grant differ in kind: a rule for all ports, 1-65535, gives a whole
  // subnet, while the rule for port 80 gives the address together with its port ranges.
  EXPECT_EQ(*derived.behind.at(laptop_),
            (BehindGrant{{subnet("10.1.2.0", 24)}, {{subnet("10.1.3.4", 32), {{80, 80}}}}}));
  // The office is approved but not offered.
  EXPECT_FALSE(derived.behind.contains(phone_));
  // With nothing offered the same approvals and rules grant nothing.
  EXPECT_TRUE(derive({}).behind.empty());
}

TEST_F(DeriveRulesTest, ExitUsersOnlyWhileThisMachineOffersAnApprovedExit) {
  document_.exits.approved = {{1, me_}};
  document_.exits.rules = {{1, {{Selector::Device{"laptop"}}, {Selector::Tag{"servers"}}}}};
  EXPECT_EQ(derive({}, true).exit_users, (PeerSet{laptop_}));
  EXPECT_TRUE(derive({}, false).exit_users.empty());
  // The approval now belongs to "db", so offering an exit here is not enough.
  document_.exits.approved = {{1, db_}};
  EXPECT_TRUE(derive({}, true).exit_users.empty());
}

TEST_F(DeriveRulesTest, AMachineThatIsNoMemberGetsOnlyEmptyGrants) {
  document_.access = {{1, {{Selector::Any{}}, {Selector::Any{}}, proto::Permissions{0x7f}}}};
  const DerivedRules derived = derive_rules_for_machine(document_, new_id(), {}, false, NOW_MS);
  // Present but empty, which is different from absent: a `Trust` given empty signed grants lets no
  // peer in, while one without signed grants follows the control plane.
  ASSERT_TRUE(derived.signed_grants);
  EXPECT_TRUE(derived.signed_grants->permissions.empty());
  EXPECT_FALSE(derived.own_host);
  ASSERT_TRUE(derived.accounts);
  // The accounts are still derived for a machine outside the document, but without tags.
  EXPECT_TRUE(derived.accounts->tags.empty());
}

TEST_F(DeriveRulesTest, StoringAnUnchangedDerivationWakesNobody) {
  document_.access = {{1, {{Selector::Any{}}, {Selector::Any{}}, proto::Permissions{0x01}}}};
  std::shared_ptr<Trust> trust = new_trust({});
  // Deriving again builds new objects, so the second store can report "no change" only by
  // comparing contents, shared grants included.
  EXPECT_TRUE(store_derived_rules(*trust, derive()));
  EXPECT_EQ(trust->peer_permissions(laptop_).bits, 0x01);
  const std::uint64_t generation = trust->generation();
  EXPECT_FALSE(store_derived_rules(*trust, derive()));
  EXPECT_EQ(trust->generation(), generation);
}

TEST(SignedRulesAtStart, SignedRulesWithoutControlPeersCountAsRemoved) {
  base::testing::TempFolder folder;
  std::shared_ptr<Trust> trust = new_trust({});
  // Empty grants are enough to count as signed rules.
  trust->set_trust_signed(SignedGrants{});
  check_removed_at_start(*trust, folder.path());
  EXPECT_TRUE(trust->is_removed());

  std::shared_ptr<Trust> kept = new_trust({});
  kept->set_trust_signed(SignedGrants{});
  // Saved without a single peer. It is the file's presence that keeps the machine from counting as
  // removed.
  ASSERT_TRUE(save_control_peers_file(folder.path(), {}, {}));
  check_removed_at_start(*kept, folder.path());
  EXPECT_FALSE(kept->is_removed());

  // Without signed rules the file plays no part.
  std::shared_ptr<Trust> unsigned_rules = new_trust({});
  check_removed_at_start(*unsigned_rules, folder.path() / "elsewhere");
  EXPECT_FALSE(unsigned_rules->is_removed());
}

} // namespace
} // namespace quorvel::agent

// An admin's device changes its network against a running `quorvel_control run`: signed
// changes of the rules, two admins' devices that sign at once, removing and refusing devices,
// and network settings split between the signed rules and the control plane.

#include "mesh_devices_fixture.h"

#include "quorvel/mesh/rules/client/device_removal.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/settings_change.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <set>

namespace quorvel::control::e2e {
namespace {

class AdminChangesTest : public MeshDevicesTest {
protected:
  // A network with Ada's admin laptop (of this process), a machine "nas" and, with
  // `second_admin`, a second admin's device of this process.
  struct Office {
    MeshDevice* admin = nullptr;
    MeshDevice* second = nullptr;
    TestDevice* nas = nullptr;
  };
  Office office(const std::string& name, bool second_admin) {
    Office made;
    made.admin =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    if (second_admin) {
      made.second =
          join_device(command({"key", "create", name, "--admin"}).value(), device_info("tab"));
    }
    made.nas = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    return made;
  }
};

TEST_F(AdminChangesTest, AnAdminsDeviceSignsChangesAndTwoThatSignAtOnceBothGetTheirsIn) {
  Office office = this->office("race", true);
  ASSERT_TRUE(office.admin && office.second && office.nas);
  MeshDevice& ada = *office.admin;
  MeshDevice& tab = *office.second;

  // Before the rules are signed there is nothing to sign.
  auto unsigned_change = run(mesh::run_signed_change(ada.asker(), 20s, retag("nas", 0)));
  ASSERT_TRUE(unsigned_change) << unsigned_change.error().chain_text();
  EXPECT_EQ(*unsigned_change, std::nullopt);

  ASSERT_NO_FATAL_FAILURE(sign_rules("race", ada));
  // The second device says which post-quantum key is its own as it first brings its rules
  // current, so that the next version records it.
  auto bound = run(mesh::ensure_rules_current(tab.asker(), 20s));
  ASSERT_TRUE(bound && *bound) << (bound ? "none" : bound.error().chain_text());
  auto first = run(mesh::run_signed_change(ada.asker(), 20s, retag("nas", 1)));
  ASSERT_TRUE(first && *first) << (first ? "not signed" : first.error().chain_text());
  EXPECT_EQ(**first, 2u);
  EXPECT_EQ(ada.newest(), 2u);

  // The second device drafts on the version it kept, believing itself in step, while the first
  // hands in version 3: its version 3 does not follow, it catches up and gets version 4 in.
  auto current = run(mesh::ensure_rules_current(tab.asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  ASSERT_TRUE(run(mesh::run_signed_change(ada.asker(), 20s, retag("nas", 2))).has_value());
  tab.keeper->set_in_step(true);
  auto caught_up = run(mesh::run_signed_change(tab.asker(), 20s, retag("nas", 3)));
  tab.keeper->set_in_step(false);
  ASSERT_TRUE(caught_up && *caught_up)
      << (caught_up ? "not signed" : caught_up.error().chain_text());
  EXPECT_EQ(**caught_up, 4u);

  // Both at once: each gets its change in within its attempts.
  using namespace asio::experimental::awaitable_operators;
  auto both = run(mesh::run_signed_change(ada.asker(), 20s, retag("nas", 4)) &&
                  mesh::run_signed_change(tab.asker(), 20s, retag("nas", 5)));
  const auto& [from_ada, from_tab] = both;
  ASSERT_TRUE(from_ada && *from_ada) << (from_ada ? "not signed" : from_ada.error().chain_text());
  ASSERT_TRUE(from_tab && *from_tab) << (from_tab ? "not signed" : from_tab.error().chain_text());
  EXPECT_EQ(std::set<std::uint64_t>({**from_ada, **from_tab}), (std::set<std::uint64_t>{5, 6}));

  auto synced = run(mesh::ensure_rules_current(ada.asker(), 20s));
  ASSERT_TRUE(synced && *synced);
  EXPECT_EQ((*synced)->newest_number(), 6u);

  // A step that changes nothing hands nothing in.
  std::function<base::Result<int>(mesh::RulesDraft&)> nothing = [](mesh::RulesDraft&) {
    return base::Result<int>(7);
  };
  auto unchanged = run(mesh::run_signed_change(ada.asker(), 20s, nothing));
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ(**unchanged, 7);
  EXPECT_EQ(run(mesh::ensure_rules_current(tab.asker(), 20s)).value()->newest_number(), 6u);
}

TEST_F(AdminChangesTest, AnAdminRemovesMembersAndRefusesDevicesThatWaitForTheFirstTime) {
  Office office = this->office("removal", false);
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  // New devices wait for an admin's yes; the rules are not signed yet, so the control plane
  // keeps the setting.
  auto approving = run(mesh::change_settings_as_admin({.approve_devices = true}, ada.asker(), 20s));
  ASSERT_TRUE(approving && approving->approve_devices)
      << (approving ? "not on" : approving.error().chain_text());
  TestDevice* pend =
      enrolled(command({"key", "create", "removal", "--reusable"}).value(), device_info("pend"));
  ASSERT_NE(pend, nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("removal", ada));
  auto current = run(mesh::ensure_rules_current(ada.asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  const std::uint64_t signed_first = ada.newest();

  // An admin's device cannot take itself out.
  auto itself = run(mesh::remove_device_as_admin(ada.id().to_string(), ada.asker(), 20s));
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().message(), mesh::ADMIN_DEVICE_CANNOT_REMOVE_ITSELF);

  // A device that waits for the first time is refused by the control plane, named by its key
  // in upper case: no version is made.
  std::string key = pend->id().to_string();
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto refused = run(mesh::remove_device_as_admin(key, ada.asker(), 20s));
  ASSERT_TRUE(refused) << refused.error().chain_text();
  EXPECT_EQ(refused->id, pend->id());
  EXPECT_EQ(refused->name, "pend");
  EXPECT_EQ(run(mesh::ensure_rules_current(ada.asker(), 20s)).value()->newest_number(),
            signed_first);
  EXPECT_TRUE(ada.keeper->state()->waiting->empty());

  // A member, named with spaces around its name, goes by a signed change.
  auto removed = run(mesh::remove_device_as_admin("  nas ", ada.asker(), 20s));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(removed->id, office.nas->id());
  EXPECT_EQ(ada.newest(), signed_first + 1);
  const std::vector<std::string> left = member_names(*ada.keeper->known());
  EXPECT_EQ(std::count(left.begin(), left.end(), "nas"), 0);

  auto gone = run(mesh::remove_device_as_admin("nas", ada.asker(), 20s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "device nas not found");
}

TEST_F(AdminChangesTest, WithoutSignedRulesTheControlPlaneRemovesTheDevice) {
  Office office = this->office("plain-removal", false);
  ASSERT_TRUE(office.admin && office.nas);
  auto removed = run(mesh::remove_device_as_admin("nas", office.admin->asker(), 20s));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_EQ(removed->id, office.nas->id());
  EXPECT_EQ(office.admin->keeper->known(), nullptr);
}

TEST_F(AdminChangesTest, SignedSettingsChangeInTheRulesAndTheOthersAtTheControlPlane) {
  Office office = this->office("settings", false);
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;

  // Without signed rules the control plane keeps every setting.
  auto plain = run(mesh::change_settings_as_admin({.approve_devices = true}, ada.asker(), 20s));
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_TRUE(plain->approve_devices);
  auto back = run(mesh::change_settings_as_admin({.approve_devices = false}, ada.asker(), 20s));
  ASSERT_TRUE(back && !back->approve_devices);

  ASSERT_NO_FATAL_FAILURE(sign_rules("settings", ada));
  auto read = run(mesh::change_settings_as_admin({}, ada.asker(), 20s));
  ASSERT_TRUE(read) << read.error().chain_text();
  const std::uint64_t signed_first = ada.newest();

  // A control-plane field alone makes no version.
  auto kept_days =
      run(mesh::change_settings_as_admin({.keep_activity_days = 30}, ada.asker(), 20s));
  ASSERT_TRUE(kept_days) << kept_days.error().chain_text();
  EXPECT_EQ(kept_days->keep_activity_days, 30u);
  EXPECT_EQ(ada.newest(), signed_first);

  // A signed field goes into the next version, the control-plane field to the control plane.
  auto approving = run(mesh::change_settings_as_admin(
      {.approve_devices = true, .max_device_age_secs = 7200, .keep_activity_days = 40}, ada.asker(),
      20s));
  ASSERT_TRUE(approving) << approving.error().chain_text();
  EXPECT_TRUE(approving->approve_devices);
  EXPECT_EQ(approving->max_device_age_secs, 7200u);
  EXPECT_EQ(approving->keep_activity_days, 40u);
  EXPECT_EQ(ada.newest(), signed_first + 1);
  EXPECT_TRUE(ada.keeper->known()->document.settings.approve_devices);
  EXPECT_EQ(ada.keeper->known()->document.settings.max_device_age_secs, 7200u);

  // The same values again: nothing to hand in, the control-plane field still changes.
  auto again = run(mesh::change_settings_as_admin(
      {.approve_devices = true, .keep_activity_days = 45}, ada.asker(), 20s));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(again->keep_activity_days, 45u);
  EXPECT_EQ(ada.newest(), signed_first + 1);

  // Reading gives the signed fields from the document.
  auto reread = run(mesh::change_settings_as_admin({}, ada.asker(), 20s));
  ASSERT_TRUE(reread) << reread.error().chain_text();
  EXPECT_TRUE(reread->approve_devices);
  EXPECT_EQ(reread->max_device_age_secs, 7200u);
  EXPECT_EQ(reread->keep_activity_days, 45u);

  // Limits shorter than an hour are refused before anything is sent.
  auto too_short =
      run(mesh::change_settings_as_admin({.max_device_age_secs = 3599}, ada.asker(), 20s));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), mesh::DEVICE_AGE_LIMIT_TOO_SHORT);
  EXPECT_EQ(ada.newest(), signed_first + 1);
}

} // namespace
} // namespace quorvel::control::e2e

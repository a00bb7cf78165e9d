// Signed rules spread from device to device: two devices of this process in a network whose
// rules a running `quorvel_control run` keeps compare their rules, each answering as every
// device's agent does. The one that lacks versions gets them; the one that has newer ones gives
// them to the other that is behind.

#include "mesh_devices_fixture.h"

#include "quorvel/mesh/rules/client/rules_comparison.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"

namespace quorvel::control::e2e {
namespace {

using RulesSpreadingTest = MeshDevicesTest;

TEST_F(RulesSpreadingTest, ADeviceWithNewerRulesSpreadsThemEitherWay) {
  MeshDevice* ada =
      join_device(command({"network", "create", "spread", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"), true);
  ASSERT_NE(ada, nullptr);
  MeshDevice* nas = join_device(command({"key", "create", "spread", "--agent"}).value(),
                                device_info("nas"), true);
  ASSERT_NE(nas, nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("spread", *ada));
  for (MeshDevice* device : {ada, nas}) {
    auto current = run(mesh::ensure_rules_current(device->asker(), 20s));
    ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  }

  // The machine lacks the admin's new version and fetches it from the admin's device.
  auto second = run(mesh::run_signed_change(ada->asker(), 20s, retag("nas", 1)));
  ASSERT_TRUE(second && *second) << (second ? "not signed" : second.error().chain_text());
  EXPECT_EQ(nas->newest(), 1u);
  auto fetched = run(mesh::ask_device_for_rules(nas->asker(), ada->id()));
  ASSERT_TRUE(fetched) << fetched.error().chain_text();
  EXPECT_EQ(nas->newest(), 2u);

  // The admin's device asks the machine, which is behind, and offers it what it lacks.
  auto third = run(mesh::run_signed_change(ada->asker(), 20s, retag("nas", 2)));
  ASSERT_TRUE(third && *third) << (third ? "not signed" : third.error().chain_text());
  auto offered = run(mesh::ask_device_for_rules(ada->asker(), nas->id()));
  ASSERT_TRUE(offered) << offered.error().chain_text();
  EXPECT_EQ(nas->newest(), 3u);
  EXPECT_EQ(nas->keeper->problem_text(), std::nullopt);
}

} // namespace
} // namespace quorvel::control::e2e

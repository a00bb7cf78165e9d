// An admin's app asks a real `quorveld run` about its update through the versions client: the
// plan shows the machine as the machine answers, and asking the machine to update is written
// into the network's activity before the machine is asked.

#include "running_agent_fixture.h"

#include "quorvel/mesh/versions/device_updates.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

namespace quorvel::control::e2e {
namespace {

// This app's update, as its update loop would hold it.
class ReadyApp final : public mesh::OwnUpdates {
public:
  std::string version_text() const override { return "0.5.0-beta (build 314)"; }
  std::uint64_t build() const override { return 314; }
  proto::UpdateStatus status() const override {
    return proto::UpdateStatus{proto::UpdateStatus::Ready{}};
  }
  void request_update_now() override {}
};

class DeviceVersionsTest : public RunningAgentTest {
protected:
  // The text of the newest activity the control plane itself wrote in the member's network.
  std::string newest_control_activity(const Member& admin) {
    Request query{Request::QueryAudit{{.source = std::string(CONTROL_SOURCE), .limit = 1}}};
    auto reply = transport::testing::run(
        io_, mesh::request_once(admin.node, admin.control, Member::LIMIT, std::move(query)));
    if (!reply || !*reply) {
      return {};
    }
    const auto* audit = std::get_if<Reply::Audit>(&(*reply)->value);
    if (audit == nullptr || audit->page.entries.empty()) {
      return {};
    }
    const auto* control = std::get_if<proto::AuditEvent::Control>(
        &audit->page.entries[0].signed_record.record.event.value);
    return control == nullptr ? std::string() : control->action;
  }
};

TEST_F(DeviceVersionsTest, ThePlanAsksTheMachineAndAnUpdateRequestIsNotedFirst) {
  Member* admin = joined_network_with_admin_laptop("versions");
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine("versions", "nas");
  ASSERT_NE(machine, nullptr);
  mesh::VersionClientCache cache;
  const std::shared_ptr<const mesh::VersionClient> client =
      mesh::get_version_client(cache, admin->asker(), std::make_shared<ReadyApp>());
  ASSERT_NE(client, nullptr);
  const std::string machine_key = machine->id.to_string();

  // The machine is asked once its addresses are known to the control plane.
  std::optional<mesh::DeviceUpdateRow> machine_row;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto plan = transport::testing::run(io_, mesh::plan_device_updates(client, std::nullopt));
    ASSERT_TRUE(plan && *plan) << (plan ? plan->error().chain_text() : "hung");
    for (const mesh::DeviceUpdateRow& row : (*plan)->rows) {
      if (row.key == machine_key) {
        machine_row = row;
      }
    }
    if (machine_row && !machine_row->error) {
      break;
    }
    transport::testing::run(io_, pause(100ms));
  }
  ASSERT_TRUE(machine_row);
  EXPECT_EQ(machine_row->error, std::nullopt);
  EXPECT_EQ(machine_row->name, "nas");
  EXPECT_EQ(machine_row->kind, proto::DeviceKind::Agent);
  EXPECT_TRUE(machine_row->status.has_value());
  EXPECT_TRUE(mesh::build_number_of(machine_row->version).has_value()) << machine_row->version;
  EXPECT_FALSE(machine_row->can_update) << "the update service holds no release";

  auto only_machine = transport::testing::run(
      io_, mesh::plan_device_updates(client, std::vector<std::string>{machine_key}));
  ASSERT_TRUE(only_machine && *only_machine);
  ASSERT_EQ((*only_machine)->rows.size(), 1u);

  auto updated = transport::testing::run(
      io_, mesh::update_devices(client, std::vector<std::string>{machine_key}));
  ASSERT_TRUE(updated && *updated) << (updated ? updated->error().chain_text() : "hung");
  EXPECT_EQ(newest_control_activity(*admin), "asked nas to update Quorvel");
  // Whether the machine can update itself is its own update settings' matter; either way it
  // answered.
  EXPECT_TRUE((*updated)->summary == "1 device updates itself now." ||
              ((*updated)->lines.size() == 1 && (*updated)->lines[0].starts_with("nas: ")))
      << (*updated)->summary;

  auto nobody = transport::testing::run(
      io_, mesh::update_devices(client, std::vector<std::string>{std::string(64, '0')}));
  ASSERT_TRUE(nobody);
  ASSERT_FALSE(*nobody);
  EXPECT_EQ(nobody->error().chain_text(), "none of these devices can be asked");
}

} // namespace
} // namespace quorvel::control::e2e

// Joining a running `quorvel_control run` as the app does: the control plane's answer to a
// join ticket or to a control plane ID with a join key, finished into `control.toml`.

#include "control_plane_fixture.h"

#include "quorvel/mesh/membership.h"

namespace quorvel::control::e2e {
namespace {

class JoinNetworkTest : public MembersTest {};

TEST_F(JoinNetworkTest, ATicketOrAnIdWithAJoinKeyMakesTheDeviceAMember) {
  const std::optional<std::string> ticket =
      command({"network", "create", "join-office", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* laptop = joined(*ticket, "laptop");
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(laptop->device.id, laptop->node.endpoint.id());
  EXPECT_EQ(laptop->device.name, "laptop");
  EXPECT_EQ(laptop->device.kind, proto::DeviceKind::Client);
  auto membership = mesh::load_control_toml(laptop->state);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->control, laptop->control.id.to_string());
  // The control plane names the network by its id.
  EXPECT_EQ((*membership)->network, network_id("join-office"));
  EXPECT_EQ((*membership)->name, "laptop");
  EXPECT_EQ((*membership)->control_addrs, laptop->control.addrs);
  EXPECT_FALSE((*membership)->own_routes);
  // The network's rules are not signed: nothing to keep.
  EXPECT_FALSE(laptop->keeper->state()->holds_anything());

  // A machine's key typed after the control plane's ID.
  const std::optional<std::string> machine_ticket =
      command({"key", "create", "join-office", "--agent"});
  ASSERT_TRUE(machine_ticket);
  auto parts = mesh::decode_join_ticket(*machine_ticket);
  ASSERT_TRUE(parts) << parts.error().chain_text();
  auto typed = mesh::parse_join_key_text(parts->control.to_string(), "  " + parts->key + "\n");
  ASSERT_TRUE(typed) << typed.error().chain_text();
  // The node knows where the control plane is from its own start.
  Member* nas = new_member(*parts);
  ASSERT_NE(nas, nullptr);
  auto device = join(*nas, *typed, "nas");
  ASSERT_TRUE(device) << device.error().chain_text();
  EXPECT_EQ(device->kind, proto::DeviceKind::Agent);
  membership = mesh::load_control_toml(nas->state);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->name, "nas");
  EXPECT_TRUE((*membership)->control_addrs.relays.empty() &&
              (*membership)->control_addrs.direct.empty());

  // A key that the control plane does not know is its refusal, and nothing is written.
  Member* stranger = new_member(*parts);
  ASSERT_NE(stranger, nullptr);
  proto::JoinTicket unknown = *typed;
  unknown.key = "qvk-000000000000000000000000000000000000000000000000";
  auto refused = join(*stranger, unknown, "box");
  ASSERT_FALSE(refused);
  EXPECT_NE(mesh::control_refusal(refused.error()), nullptr) << refused.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(stranger->state / mesh::MEMBERSHIP_FILE));
}

} // namespace
} // namespace quorvel::control::e2e

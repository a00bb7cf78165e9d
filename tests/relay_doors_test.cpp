// The relay doors of a running `quorvel_control run`: a network that keeps a relay of its own,
// and a device that reaches the control plane only through that relay.

#include "control_plane_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/mesh_node.h"

#include <memory>

namespace quorvel::control::e2e {
namespace {

class RelayDoorsTest : public MembersTest {};

TEST_F(RelayDoorsTest, ADeviceOfANetworkWithItsOwnRelayJoinsAndChecksInThroughTheDoor) {
  // The network's own relay: another relay of this tree beside the control plane's.
  RelayProgram own = start_relay_program();
  ASSERT_TRUE(own.program) << "the relay did not start";
  const std::string own_url = fmt::format("http://127.0.0.1:{}", own.port);

  const std::optional<std::string> admin_ticket =
      command({"network", "create", "doors", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  Member* admin = joined(*admin_ticket, "laptop");
  ASSERT_NE(admin, nullptr);
  auto set = run(mesh::get_or_set_network_relays(admin->target(),
                                                 Request::SetRelays{{own_url}, false, false}));
  ASSERT_TRUE(set) << set.error().chain_text();

  // The machine's ticket names the network's relay only, so the machine reaches the control
  // plane through its door there, or not at all.
  const std::optional<std::string> machine_ticket = command({"key", "create", "doors", "--agent"});
  ASSERT_TRUE(machine_ticket);
  auto parts = mesh::decode_join_ticket(*machine_ticket);
  ASSERT_TRUE(parts) << parts.error().chain_text();
  EXPECT_EQ(parts->control_addrs.relays, std::vector<std::string>{own_url});
  EXPECT_TRUE(parts->control_addrs.direct.empty());
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  auto me = run(mesh::request_once(machine->node, machine->control, Member::LIMIT,
                                   Request{Request::Whoami{}}));
  ASSERT_TRUE(me) << me.error().chain_text();
  ASSERT_TRUE(std::holds_alternative<Reply::Me>(me->value)) << describe(*me);
  EXPECT_EQ(std::get<Reply::Me>(me->value).device.name, "nas");

  // Back to the control plane's relays: the door closes.
  auto cleared = run(mesh::get_or_set_network_relays(admin->target(), Request::SetRelays{}));
  ASSERT_TRUE(cleared) << cleared.error().chain_text();
  own.program->signal(SIGTERM);
  EXPECT_EQ(own.program->wait(), 0);
}

} // namespace
} // namespace quorvel::control::e2e

// The relay doors of a running `quorvel_control run`: a network that keeps a relay of its own,
// and a device that reaches the control plane only through that relay; a network that names
// the control plane's own relay by another name.

#include "control_plane_fixture.h"

#include "quorvel/control/doors/relay_doors.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/node/mesh_node.h"

#include <memory>

namespace quorvel::control::e2e {
namespace {

class RelayDoorsTest : public MembersTest {
protected:
  // A machine of `network` whose ticket names only `relay` (without its access key) reaches the
  // control plane and is known there.
  void machine_reaches_the_control_plane(const std::string& network, const std::string& relay) {
    const std::optional<std::string> ticket = command({"key", "create", network, "--agent"});
    ASSERT_TRUE(ticket);
    auto parts = mesh::decode_join_ticket(*ticket);
    ASSERT_TRUE(parts) << parts.error().chain_text();
    EXPECT_EQ(parts->control_addrs.relays, std::vector<std::string>{relay});
    EXPECT_TRUE(parts->control_addrs.direct.empty());
    Member* machine = joined(*ticket, "nas");
    ASSERT_NE(machine, nullptr);
    auto me = run(mesh::request_once(machine->node, machine->control, Member::LIMIT,
                                     Request{Request::Whoami{}}));
    ASSERT_TRUE(me) << me.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<Reply::Me>(me->value)) << describe(*me);
    EXPECT_EQ(std::get<Reply::Me>(me->value).device.name, "nas");
  }

  // The admin's device of a new network `network` that keeps `relays`.
  Member* network_with_relays(const std::string& network, std::vector<std::string> relays) {
    Member* admin = joined_network_with_admin_laptop(network);
    if (admin == nullptr) {
      return nullptr;
    }
    auto set = run(mesh::get_or_set_network_relays(
        admin->target(), Request::SetRelays{std::move(relays), false, false}));
    EXPECT_TRUE(set) << set.error().chain_text();
    return set ? admin : nullptr;
  }
};

TEST_F(RelayDoorsTest, ADeviceOfANetworkWithItsOwnRelayJoinsAndChecksInThroughTheDoor) {
  // The network's own relay: another relay of this tree beside the control plane's, named
  // with an access key (the development relay lets every device in).
  RelayProgram own = start_relay_program();
  ASSERT_TRUE(own.program) << "the relay did not start";
  const std::string key = "DoorKeyOfTheOfficeRelay7";
  const std::string own_url = fmt::format("http://127.0.0.1:{}", own.port);
  Member* admin = network_with_relays("doors", {fmt::format("{}#{}", own_url, key)});
  ASSERT_NE(admin, nullptr);

  // The machine's ticket names the network's relay only, so the machine reaches the control
  // plane through its door there, or not at all.
  machine_reaches_the_control_plane("doors", own_url);
  EXPECT_TRUE(plane_->server->err().wait_for(DOOR_OPEN, PROGRAM_LIMIT));
  EXPECT_EQ(plane_->server->err().text().find(key), std::string::npos)
      << plane_->server->err().text();

  // Back to the control plane's relays: the door closes.
  auto cleared = run(mesh::get_or_set_network_relays(admin->target(), Request::SetRelays{}));
  ASSERT_TRUE(cleared) << cleared.error().chain_text();
  own.program->signal(SIGTERM);
  EXPECT_EQ(own.program->wait(), 0);
}

TEST_F(RelayDoorsTest, TheControlPlanesOwnRelayUnderAnotherNameGetsNoDoor) {
  // A door there would take the relay session of the control plane's id and lose it again.
  const std::string same = fmt::format("http://localhost:{}", plane_->relay_port);
  Member* admin = network_with_relays("same", {same});
  ASSERT_NE(admin, nullptr);
  EXPECT_TRUE(plane_->server->err().wait_for(DOOR_NOT_NEEDED, PROGRAM_LIMIT))
      << plane_->server->err().text();
  machine_reaches_the_control_plane("same", same);
  auto cleared = run(mesh::get_or_set_network_relays(admin->target(), Request::SetRelays{}));
  ASSERT_TRUE(cleared) << cleared.error().chain_text();
}

} // namespace
} // namespace quorvel::control::e2e

// The signed change that admins' changes share, against a running `quorvel_control run`, when
// another admin's device signs between its attempts.

#include "mesh_devices_fixture.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"

#include "quorvel/transport/testing/run.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using proto::MemberRole;

class PeopleActionsTest : public MeshDevicesTest {
protected:
  // A second admin's device whose node runs on an io_context of its own, so that it can sign a
  // version while the first device's change waits inside its draft step.
  struct SideDevice {
    asio::io_context io;
    std::optional<MeshDevice> device;
  };
  void join_side(SideDevice& side, const std::string& ticket_text) {
    auto ticket = mesh::decode_join_ticket(ticket_text);
    ASSERT_TRUE(ticket) << ticket.error().chain_text();
    MeshDevice device;
    device.key = std::make_shared<const mesh::DeviceKey>(mesh::DeviceKey::generate().value());
    transport::EndpointConfig config;
    config.bind = {{base::IpAddress::unspecified(base::IpFamily::V4), 0}};
    config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
    config.lookups = {lookup_};
    auto endpoint = transport::Endpoint::bind(
        side.io.get_executor(), device.key->transport_key().value(), std::move(config));
    ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
    device.node = mesh::MeshNode{mesh::NodeRuntime{side.io.get_executor(), pool_.get_executor()},
                                 {},
                                 std::move(*endpoint),
                                 lookup_};
    device.control = mesh::ControlPlaneAddress{ticket->control, ticket->control_addrs};
    proto::ControlRequest request{proto::ControlRequest::Join{ticket->key, device_info("tab")}};
    auto joined = transport::testing::run(
        side.io, mesh::request_once(*device.node, device.control, 20s, std::move(request)));
    ASSERT_TRUE(joined && *joined && std::holds_alternative<Reply::Joined>((*joined)->value));
    device.keeper = std::make_shared<mesh::RulesKeeper>(device.id(), ticket->control, pool_);
    side.device = std::move(device);
  }
  void close_side(SideDevice& side) {
    if (side.device && side.device->node) {
      (void)transport::testing::run(
          side.io,
          mesh::close_mesh_endpoint(side.device->node->endpoint, base::SystemClock::instance()));
    }
  }
};

TEST_F(PeopleActionsTest, ASignedChangeTriesFiveTimesWhileAnotherAdminSignsFirst) {
  MeshDevice* ada =
      join_device(command({"network", "create", "busy", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  SideDevice side;
  ASSERT_NO_FATAL_FAILURE(join_side(side, command({"key", "create", "busy", "--admin"}).value()));
  ASSERT_NE(enrolled(command({"key", "create", "busy", "--agent"}).value(), device_info("nas")),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("busy", *ada));
  MeshDevice& tab = *side.device;
  auto bound = transport::testing::run(side.io, mesh::ensure_rules_current(tab.asker(), 20s));
  ASSERT_TRUE(bound && *bound && **bound);

  // Ada's step lets the other admin's device sign a version first, `conflicts` times.
  std::uint64_t tags = 0;
  auto racing = [&](std::size_t conflicts,
                    std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> other) {
    auto attempts = std::make_shared<std::size_t>(0);
    std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> step =
        [&, conflicts, attempts, other](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
      if ((*attempts)++ < conflicts) {
        auto signing =
            transport::testing::run(side.io, mesh::run_signed_change(tab.asker(), 20s, other));
        EXPECT_TRUE(signing && *signing && **signing)
            << (signing && !*signing ? signing->error().chain_text() : "not signed");
      }
      return retag("nas", ++tags)(draft);
    };
    auto changed = run(mesh::run_signed_change(ada->asker(), 20s, step));
    return std::pair{std::move(changed), *attempts};
  };

  ASSERT_TRUE(run(mesh::ensure_rules_current(ada->asker(), 20s)).has_value());
  const std::uint64_t start = ada->newest();
  auto [five, tried_five] = racing(5, retag("nas", 100));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().chain_text(), "others keep changing the rules; try again in a moment");
  EXPECT_EQ(tried_five, 5u);
  // Brought up to date once more after the last conflict.
  EXPECT_EQ(ada->newest(), start + 5);

  auto [four, tried_four] = racing(4, retag("nas", 200));
  ASSERT_TRUE(four && *four) << (four ? "not signed" : four.error().chain_text());
  EXPECT_EQ(tried_four, 5u);
  EXPECT_EQ(ada->newest(), start + 10);

  // The other admin takes the admin role from Ada's laptop before her first attempt lands.
  const crypto::EndpointId laptop = ada->id();
  auto demote = [laptop](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    for (mesh::Member& member : draft.document.devices) {
      if (member.id == laptop) {
        member.role = MemberRole::Member;
      }
    }
    return draft.number;
  };
  auto [demoted, tried_demoted] = racing(1, demote);
  ASSERT_FALSE(demoted);
  EXPECT_EQ(demoted.error().chain_text(), "only admin devices can do this");
  EXPECT_EQ(tried_demoted, 1u);
  close_side(side);
}

} // namespace
} // namespace quorvel::control::e2e

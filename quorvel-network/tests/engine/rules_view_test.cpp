// The view of the signed rules that the engine routes by.

#include "engine_fixture.h"

#include "quorvel/network/engine/rules_view.h"

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using ip::testing::address;

// Builds a small document by hand and checks the view that compute_rules_view derives from it for
// a person's laptop, for a gateway machine and for an id the document does not contain. Approvals
// say which device offers a network or an exit, and rules say which device may use it. For the
// laptop a route or exit needs both, and further conditions can still remove it.
mesh::Member member(crypto::EndpointId id, std::string name, proto::Place place,
                    std::optional<std::uint32_t> owner) {
  mesh::Member m;
  m.id = id;
  m.name = std::move(name);
  m.place = place;
  m.owner = owner;
  return m;
}

proto::Selector device_named(std::string name) {
  return proto::Selector{proto::Selector::Device{std::move(name)}};
}

proto::Subnet net(const char* text, std::uint8_t length) {
  return proto::Subnet{address(text), length};
}

TEST(RulesView, APersonsDeviceGetsTheRoutesAndExitsItsRulesName) {
  const crypto::EndpointId laptop = testing::new_endpoint_id();
  const crypto::EndpointId gw1 = testing::new_endpoint_id();
  const crypto::EndpointId gw2 = testing::new_endpoint_id();
  mesh::Document document;
  document.ranges.v4 = *address("100.96.16.0").v4();
  document.ranges.v6 = *address("fd7a:115c:a1e0::").v6();
  document.devices = {member(laptop, "laptop", proto::Place::App, 1),
                      member(gw1, "gw1", proto::Place::Machine, std::nullopt),
                      member(gw2, "gw2", proto::Place::Machine, std::nullopt)};
  document.subnets.approved = {mesh::Approval{1, gw1, net("192.168.50.0", 24)},
                               mesh::Approval{2, gw1, net("10.0.0.0", 8)},
                               mesh::Approval{3, gw2, net("192.168.50.128", 25)},
                               mesh::Approval{4, gw2, net("192.168.50.0", 24)},
                               mesh::Approval{5, gw1, net("100.96.16.0", 24)}};
  document.subnets.rules = {
      mesh::SubnetRule{
          1, mesh::SubnetRuleSpec{device_named("laptop"), net("192.168.0.0", 16), {{1, 1000}}}},
      mesh::SubnetRule{
          2, mesh::SubnetRuleSpec{device_named("laptop"), net("100.96.0.0", 16), {{1, 1000}}}},
      mesh::SubnetRule{3, mesh::SubnetRuleSpec{device_named("gw1"), net("10.0.0.0", 8), {}}}};
  // gw1 is approved, but no exit rule offers it to the laptop, and the laptop has both an approval
  // and a rule but is no machine. That leaves gw2.
  document.exits.approved = {mesh::ExitApproval{1, gw1}, mesh::ExitApproval{2, gw2},
                             mesh::ExitApproval{3, laptop}};
  document.exits.rules = {
      mesh::ExitRule{1, mesh::ExitRuleSpec{device_named("laptop"), device_named("gw2")}},
      mesh::ExitRule{2, mesh::ExitRuleSpec{device_named("laptop"), device_named("laptop")}}};

  const RulesView view = compute_rules_view(document, laptop, 1'000'000);
  EXPECT_TRUE(view.subnet_default);
  // Approvals 1 and 4 name the same network on two machines and merge into one route listing both.
  EXPECT_EQ(view.routes, (std::vector<SubnetRoute>{{net("192.168.50.128", 25), {gw2}},
                                                   {net("192.168.50.0", 24), {gw1, gw2}}}))
      << "the most specific first; nothing inside the network's own ranges";
  // Rule 2 keeps its port entry even though it leads to no route.
  ASSERT_EQ(view.subnet_ports.size(), 2u);
  EXPECT_EQ(view.subnet_ports[0].network, net("192.168.0.0", 16));
  EXPECT_EQ(view.usable_exits, std::vector<crypto::EndpointId>{gw2})
      << "a person's device is no exit";

  // Rule 3 names gw1, so the empty view does not come from a lack of rules for it.
  const RulesView machine = compute_rules_view(document, gw1, 1'000'000);
  EXPECT_EQ(machine, RulesView{}) << "a machine routes nothing through others";
  EXPECT_EQ(compute_rules_view(document, testing::new_endpoint_id(), 1'000'000), RulesView{});
}

} // namespace
} // namespace quorvel::network

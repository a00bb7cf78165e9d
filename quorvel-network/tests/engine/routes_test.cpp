// Subnet routes: the budget, relays inside routes, and the route state the service shows.

#include "engine_fixture.h"

#include "quorvel/network/engine/routes.h"

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using namespace ip::testing;
using testing::EngineFixture;

// Checks how an ordered list of subnet routes is cut to a budget, which of the remaining routes
// are set up, which machine a conversation may use, and what is shown about each route. The
// RouteBudget tests call free functions on lists built with route_of. The RouteStateTest cases
// fill the fixture's engine with rules, relay addresses and adapter outcomes, call
// publish_route_state, and read the published value. They publish again after each change to those
// inputs.
SubnetRoute route_of(const char* network, std::uint8_t length,
                     std::vector<crypto::EndpointId> machines = {}) {
  return SubnetRoute{proto::Subnet{address(network), length}, std::move(machines)};
}

// The result is how many routes from the front of the list fit, so each case depends on the order
// of its routes and not only on their sizes.
TEST(RouteBudget, CountsRoutesAndPublicAddresses) {
  std::vector<SubnetRoute> private_24s;
  for (int i = 0; i < 201; ++i) {
    const std::string network =
        "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
    private_24s.push_back(route_of(network.c_str(), 24));
  }
  const struct {
    const char* name;
    std::vector<SubnetRoute> routes;
    std::size_t count;
  } cases[] = {
      {"201 private /24s", private_24s, MAX_ROUTES},
      {"a /32 before a public /8", {route_of("2.0.0.0", 32), route_of("1.0.0.0", 8)}, 1},
      {"a public /8 alone fits exactly", {route_of("1.0.0.0", 8)}, 1},
      {"a public /7 does not", {route_of("2.0.0.0", 7)}, 0},
      {"private networks are free",
       {route_of("10.0.0.0", 8), route_of("172.16.0.0", 12), route_of("192.168.0.0", 16),
        route_of("1.0.0.0", 8)},
       4},
      {"public IPv6 /0 ends the count",
       {route_of("fd00::", 8), route_of("::", 0), route_of("10.1.0.0", 16)},
       1},
      {"public IPv6 /30 fits, /29 after it not",
       {route_of("2001:db8::", 30), route_of("2001:db9::", 29)},
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_routes_within_budget(c.routes), c.count) << c.name;
  }
}

TEST(RouteBudget, RelaysDecideWhichNetworksAreRouted) {
  const std::vector<SubnetRoute> routes{route_of("203.0.113.0", 24), route_of("198.51.100.0", 24),
                                        route_of("192.0.2.0", 24)};
  const std::vector<base::IpAddress> relays{address("203.0.113.5")};
  // An empty optional means that the relay addresses are unknown. That is a conflict of its own,
  // unlike a known list with no address inside the route.
  EXPECT_EQ(route_relay_conflict(routes[0], 0, 2, std::nullopt), RELAYS_NOT_KNOWN);
  EXPECT_EQ(route_relay_conflict(routes[0], 0, 2, relays), RELAY_INSIDE);
  EXPECT_EQ(route_relay_conflict(routes[2], 2, 2, relays), TOO_MANY_ROUTES);
  EXPECT_EQ(collect_routed_networks(routes, true, 2, relays),
            std::vector<proto::Subnet>{routes[1].network});
  // A limit of 3 admits the whole list, so these empty results come from the unknown relays and
  // from the false flag, not from the budget.
  EXPECT_TRUE(collect_routed_networks(routes, true, 3, std::nullopt).empty());
  EXPECT_TRUE(collect_routed_networks(routes, false, 3, relays).empty());
}

TEST(RouteBudget, ConversationsGoOnlyToTheMostSpecificRoutesMachines) {
  const crypto::EndpointId wide = testing::new_endpoint_id();
  const crypto::EndpointId narrow = testing::new_endpoint_id();
  RulesView rules;
  // The more specific /16 stands before the /8 that contains it, the same order in which
  // compute_rules_view returns routes.
  rules.routes = {route_of("10.1.0.0", 16, {narrow}), route_of("10.0.0.0", 8, {wide})};
  rules.subnet_ports = {SubnetPortRule{proto::Subnet{address("10.0.0.0"), 8}, {{0, 65535}}},
                        SubnetPortRule{proto::Subnet{address("192.168.1.0"), 24}, {{1, 1000}}}};
  rules.routes.push_back(route_of("192.168.1.0", 24, {wide}));
  auto key = [](const char* to, std::uint16_t port, ip::ConversationKind kind) {
    return ip::ConversationKey{address("100.96.16.1"), 4000, address(to), port, kind};
  };
  using K = ip::ConversationKind;
  EXPECT_TRUE(route_allows_conversation(rules, narrow, key("10.1.2.3", 80, K::Tcp)));
  EXPECT_FALSE(route_allows_conversation(rules, wide, key("10.1.2.3", 80, K::Tcp)));
  EXPECT_TRUE(route_allows_conversation(rules, wide, key("10.2.3.4", 80, K::Tcp)));
  EXPECT_TRUE(route_allows_conversation(rules, wide, key("192.168.1.5", 53, K::Udp)));
  EXPECT_FALSE(route_allows_conversation(rules, wide, key("192.168.1.5", 8080, K::Udp)));
  // 7 lies within 1 to 1000, yet the echo is refused: a port range that admits UDP does not by
  // itself admit an echo.
  EXPECT_FALSE(route_allows_conversation(rules, wide, key("192.168.1.5", 7, K::IcmpEcho)));
}

struct RouteStateTest : EngineFixture, ::testing::Test {};

TEST_F(RouteStateTest, EachRouteSaysWhyItIsNotInUse) {
  engine.rules.routes = {
      route_of("192.168.50.0", 24, {m1, m2}), route_of("192.168.60.0", 24, {m1}),
      route_of("192.168.70.0", 24, {m2}),     route_of("192.168.80.0", 24, {m1}),
      route_of("192.168.90.0", 24, {m1}),     route_of("192.168.100.0", 24, {m1})};
  relay_addresses->set(std::vector<base::IpAddress>{address("192.168.80.9")});
  // Routes 1 and 3 get no outcome here. Route 1 is therefore shown as still being set up, while
  // route 3 is explained by the relay inside it. The outcome of route 0 carries no reason, only
  // the part that is reached otherwise.
  engine.adapter.watches.list->set(std::vector<ip::NetworkOutcome>{
      ip::NetworkOutcome{engine.rules.routes[0].network, std::nullopt,
                         proto::Subnet{address("192.168.50.128"), 25}},
      ip::NetworkOutcome{engine.rules.routes[2].network,
                         ip::NetworkOutcome::Reason{ip::NetworkOutcome::CoveredBy{
                             proto::Subnet{address("192.168.0.0"), 16}}},
                         std::nullopt},
      ip::NetworkOutcome{engine.rules.routes[4].network,
                         ip::NetworkOutcome::Reason{
                             ip::NetworkOutcome::NameServerInside{address("192.168.90.53")}},
                         std::nullopt},
      ip::NetworkOutcome{engine.rules.routes[5].network,
                         ip::NetworkOutcome::Reason{ip::NetworkOutcome::NotRouted{}}, std::nullopt},
  });
  const ip::DeviceAddresses none{};
  // Both machines get a link that was refused as unreachable, which leaves route 0 without a
  // machine to go through.
  for (const crypto::EndpointId& id : {m1, m2}) {
    engine.peers.emplace(id, new_peer_entry(none, none, clock.now()));
    entry(id).state = LinkSettling{clock.now(), RefusalCode::Unreachable};
  }
  publish_route_state(engine);
  // This is a copy, so it has to be fetched again after a later publish.
  RouteState state = engine.route_state->current().value;
  ASSERT_EQ(state.subnets.size(), 6u);
  EXPECT_TRUE(state.use_subnets);
  EXPECT_EQ(state.value, 6u);
  EXPECT_EQ(state.subnets[0].name, "gateway-one");
  EXPECT_EQ(state.subnets[0].via, "192.168.50.128/25");
  EXPECT_EQ(state.subnets[0].note, std::string(ROUTE_MACHINE_UNREACHABLE));
  // m1 is unreachable for this route too, but the missing adapter outcome takes precedence in the
  // note.
  EXPECT_EQ(state.subnets[1].note, std::string(ROUTE_BEING_SET_UP));
  EXPECT_EQ(state.subnets[2].note,
            "this computer reaches 192.168.0.0/16 in another way already, and that counts");
  EXPECT_EQ(state.subnets[3].note, std::string(RELAY_INSIDE));
  EXPECT_EQ(state.subnets[4].note, "192.168.90.53 is in it, where this computer asks for names and "
                                   "which it has to reach directly");
  EXPECT_EQ(state.subnets[5].note, std::string(ROUTE_SETTINGS_FAILED));

  // One machine linked: no problem, and the route names it.
  entry(m2).state = LinkUp{};
  publish_route_state(engine);
  state = engine.route_state->current().value;
  EXPECT_EQ(state.subnets[0].name, "Gateway-Two");
  EXPECT_EQ(state.subnets[0].note, std::nullopt);

  // Nothing changed: nobody is woken.
  const std::uint64_t version = engine.route_state->current().version;
  publish_route_state(engine);
  EXPECT_EQ(engine.route_state->current().version, version);

  // With subnets off, no entry has a problem or a part reached otherwise.
  subnet_switch->set(SubnetsChoice::Off);
  publish_route_state(engine);
  state = engine.route_state->current().value;
  EXPECT_FALSE(state.use_subnets);
  for (const ip::SubnetEntry& entry : state.subnets) {
    EXPECT_EQ(entry.note, std::nullopt);
    EXPECT_EQ(entry.via, std::nullopt);
  }
}

TEST_F(RouteStateTest, AtMostFortyEntriesAreShown) {
  for (int i = 0; i < 45; ++i) {
    const std::string network = "10.9." + std::to_string(i) + ".0";
    engine.rules.routes.push_back(route_of(network.c_str(), 24, {m1}));
  }
  publish_route_state(engine);
  EXPECT_EQ(engine.route_state->current().value.subnets.size(), ROUTE_STATE_ENTRIES);
  // This number still counts all 45 routes although the list of entries is cut, so the two must
  // not be expected to match.
  EXPECT_EQ(engine.route_state->current().value.value, 45u);
}

} // namespace
} // namespace quorvel::network

// The rules applied to peers: links that nothing allows any more, idle links, and the
// conversations the rules no longer allow.

#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using namespace ip::testing;
using namespace std::chrono_literals;
using testing::EngineFixture;

// Checks what changed rules and the passing of time do to peers the engine already has. The tests
// first route packets, which creates the peer, its connection and its conversations. They then
// change the map, the rules view or the clock and call apply_rules_to_engine or close_idle_peers.
// Conversations are looked up through holds, which locks the mutex of the peer's flows, while a
// closed peer is looked for in engine.peers.
struct RulesApplied : EngineFixture, ::testing::Test {
  bool holds(const crypto::EndpointId& peer, const ip::ConversationKey& key) {
    std::lock_guard lock(entry(peer).flows->mu);
    return entry(peer).flows->conversations.find(key) != nullptr;
  }
};

TEST_F(RulesApplied, APeerNoRuleAllowsAnyMoreIsClosedAndForgotten) {
  route(tcp_packet(ME, 4000, A_V4, 22));
  auto connection = connector->made.at(a);
  map.peers.front().ports = {};
  engine.map = map;
  apply_rules_to_engine(engine);
  EXPECT_FALSE(engine.peers.contains(a));
  EXPECT_EQ(connection->closed,
            std::make_optional(std::pair<std::uint64_t, std::string>(403, "no rule")));

  // Without a map every peer goes.
  route(tcp_packet(ME, 4000, A_V4, 80));
  engine.map.reset();
  apply_rules_to_engine(engine);
  EXPECT_TRUE(engine.peers.empty());
}

TEST_F(RulesApplied, ConversationsOutsideThePeersPortsAreRemovedButEchoStays) {
  route(udp_packet(ME, 4000, A_V4, 53));
  route(echo_packet(ME, A_V4, 5));
  const ip::ConversationKey udp{address(ME), 4000, address(A_V4), 53, ip::ConversationKind::Udp};
  // The echo carries 5 in both port fields. That is outside 22 to 22 just as port 53 is, so its
  // survival shows that echoes are not held against the port ranges.
  const ip::ConversationKey echo{address(ME), 5, address(A_V4), 5, ip::ConversationKind::IcmpEcho};
  ASSERT_TRUE(holds(a, udp));
  map.peers.front().ports = {{22, 22}};
  engine.map = map;
  apply_rules_to_engine(engine);
  EXPECT_FALSE(holds(a, udp));
  EXPECT_TRUE(holds(a, echo));
}

TEST_F(RulesApplied, DnsToTheExitStaysOnlyWhileItIsTheExit) {
  engine.rules.usable_exits = {m1};
  rules_view->set(engine.rules);
  exit_setting->set(ExitSettings{ExitChoice{ExitChoice::Any{}}, false, true});
  apply_rules_to_engine(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  route(udp_packet(ME, 4000, M1_V4, 53));
  const ip::ConversationKey dns{address(ME), 4000, address(M1_V4), 53, ip::ConversationKind::Udp};
  ASSERT_TRUE(holds(m1, dns));
  // Nothing has changed since the last call, so applying the same rules again must leave the DNS
  // conversation alone.
  apply_rules_to_engine(engine);
  EXPECT_TRUE(holds(m1, dns));

  // Only the published view is emptied here, not engine.rules, so the call has to work from the
  // newly published one.
  rules_view->set(RulesView{});
  apply_rules_to_engine(engine);
  EXPECT_FALSE(engine.peers.contains(m1)) << "no ports, no route, no longer the exit";
}

TEST_F(RulesApplied, AnIdleLinkIsClosedUnlessALongConversationIsInUse) {
  route(tcp_packet(ME, 4000, A_V4, 22));
  auto connection = connector->made.at(a);
  connection->receive([&] {
    base::Bytes datagram{0};
    // The reply swaps the addresses and ports of the routed packet, so it belongs to the same
    // conversation and makes it an answered one.
    const base::Bytes reply = tcp_packet(A_V4, 22, ME, 4000, 0x12);
    datagram.insert(datagram.end(), reply.begin(), reply.end());
    return datagram;
  }());
  settle();
  clock.advance(301s);
  close_idle_peers(engine);
  EXPECT_FALSE(connection->closed) << "the answered TCP conversation is younger than a day";

  // Starts afresh without the answered TCP conversation, which would hold the link open past the
  // same 301 seconds.
  engine.peers.clear();
  connector->made.clear();
  route(udp_packet(ME, 4001, A_V4, 53));
  connection = connector->made.at(a);
  clock.advance(301s);
  close_idle_peers(engine);
  EXPECT_EQ(connection->closed,
            std::make_optional(std::pair<std::uint64_t, std::string>(0, "idle")));
  EXPECT_FALSE(engine.peers.contains(a)) << "its conversation expired with it";
}

} // namespace
} // namespace quorvel::network

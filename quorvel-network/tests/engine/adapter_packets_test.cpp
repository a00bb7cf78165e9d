// Packets from the adapter: where each goes, and which are answered or dropped.

#include "engine_fixture.h"

#include "quorvel/network/engine/routes.h"

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using namespace ip::testing;
using testing::EngineFixture;
using testing::FakeConnector;

// What came back to the adapter: "none", "reset", or "icmp T/C".
std::string answer_of(const std::vector<base::Bytes>& packets) {
  if (packets.empty()) {
    return "none";
  }
  const base::Bytes& p = packets.front();
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t header = v4 ? 20 : 40;
  const std::uint8_t protocol = v4 ? p[9] : p[6];
  if (protocol == 6) {
    return (p[header + 13] & 0x04) != 0 ? "reset" : "tcp";
  }
  return "icmp " + std::to_string(p[header]) + "/" + std::to_string(p[header + 1]);
}

struct AdapterPackets : EngineFixture, ::testing::Test {
  // Sends `packet` and says what became of it: the answer, or "sent to <name>".
  std::string outcome(base::Bytes packet) {
    route(std::move(packet));
    for (const auto& [id, connection] : connector->made) {
      if (!connection->sent.empty()) {
        connection->sent.clear();
        return "sent to " + find_map_device(map, id)->name;
      }
    }
    return answer_of(to_adapter());
  }
};

TEST_F(AdapterPackets, DevicesResolverAndTheInternetGetTheirAnswers) {
  base::Bytes with_options = tcp_packet(ME, 4000, A_V4, 22);
  with_options[0] = 0x46;
  const std::string a6 = v6_of(a);
  const std::string me6 = v6_of(me);
  const struct {
    const char* name;
    base::Bytes packet;
    const char* expected;
  } cases[] = {
      {"resolver, another port", udp_packet(ME, 5353, RESOLVER_V4, 54), "icmp 3/13"},
      {"resolver, echo", echo_packet(ME, RESOLVER_V4, 7), "icmp 3/13"},
      // Questions reach the service's own sockets; only one that comes before the address
      // exists arrives here.
      {"resolver, TCP to 53", tcp_packet(ME, 4000, RESOLVER_V4, 53), "reset"},
      {"resolver v6, another port", udp_packet(me6, 5353, "fd7a:115c:a1e0::35", 54), "icmp 1/1"},
      {"device, allowed port", tcp_packet(ME, 4000, A_V4, 22), "sent to alpha"},
      {"device v6, allowed port", tcp_packet(me6, 4000, a6, 22), "sent to alpha"},
      {"device, echo with a port open", echo_packet(ME, A_V4, 9), "sent to alpha"},
      {"device, port not open", tcp_packet(ME, 4000, A_V4, 80), "reset"},
      {"device, UDP port not open", udp_packet(ME, 4000, A_V4, 80), "icmp 3/13"},
      {"device without ports", udp_packet(ME, 4000, B_V4, 22), "icmp 3/13"},
      {"this device's own address", udp_packet(ME, 4000, ME, 22), "icmp 3/13"},
      {"an address no device has", udp_packet(ME, 4000, "100.96.16.99", 22), "icmp 3/13"},
      {"from a wrong source to a device", tcp_packet("100.96.16.50", 4000, A_V4, 22), "none"},
      {"from the node's own socket", udp_packet(ME, 41641, "8.8.8.8", 3478), "none"},
      {"from a wrong source to the internet", udp_packet("192.168.1.4", 4000, "8.8.8.8", 53),
       "none"},
      {"internet with the exit off", tcp_packet(ME, 4000, "8.8.8.8", 443), "reset"},
      {"IPv4 with options", std::move(with_options), "none"},
      {"a fragment", ipv4_packet(17, ME, A_V4, udp_datagram(4000, 22), 0x2000), "none"},
      {"no packet at all", base::Bytes{0x45, 0, 0}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.packet), c.expected) << c.name;
  }
}

TEST_F(AdapterPackets, InternetTrafficNeedsAnExitInUse) {
  exit_setting->set(ExitSettings{ExitChoice{ExitChoice::Any{}}, false, true});
  EXPECT_EQ(outcome(udp_packet(ME, 4000, "8.8.8.8", 53)), "icmp 3/1");
  // A local network is no place an exit leads to.
  EXPECT_EQ(outcome(udp_packet(ME, 4000, "192.168.7.7", 53)), "icmp 3/13");

  engine.rules.usable_exits = {m1};
  refresh_exit_routing(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  EXPECT_EQ(outcome(tcp_packet(ME, 4000, "8.8.8.8", 443)), "sent to gateway-one");
  EXPECT_EQ(outcome(echo_packet(ME, "8.8.8.8", 3)), "icmp 3/13");
  // DNS to the exit's own address goes to the exit, without an open port 53.
  EXPECT_EQ(outcome(udp_packet(ME, 4000, M1_V4, 53)), "sent to gateway-one");
}

TEST_F(AdapterPackets, TheConnectServicesOnlyFlagStartsNoLinkToOtherDevices) {
  engine.connect_services_only = true;
  EXPECT_EQ(outcome(tcp_packet(ME, 4000, A_V4, 22)), "icmp 3/1");
  EXPECT_TRUE(connector->asked.empty());
}

struct RoutedPackets : AdapterPackets {
  RoutedPackets() {
    engine.rules.routes = {SubnetRoute{proto::Subnet{address("192.168.50.0"), 24}, {m1, m2}}};
    engine.rules.subnet_ports = {
        SubnetPortRule{proto::Subnet{address("192.168.50.0"), 24}, {{1, 1000}}}};
  }
  LinkSettling settling_until(std::chrono::seconds later) {
    return LinkSettling{clock.now() + later, RefusalCode::Unreachable};
  }
};

TEST_F(RoutedPackets, TheRouteCarriesOnlyWhatItsPortRulesAllow) {
  EXPECT_EQ(outcome(tcp_packet(ME, 4000, "192.168.50.5", 80)), "sent to gateway-one");
  EXPECT_EQ(outcome(tcp_packet(ME, 4000, "192.168.50.5", 8080)), "reset");
  EXPECT_EQ(outcome(echo_packet(ME, "192.168.50.5", 4)), "icmp 3/13");
  subnet_switch->set(SubnetsChoice::Off);
  EXPECT_EQ(outcome(tcp_packet(ME, 4000, "192.168.50.5", 80)), "reset");
}

TEST_F(RoutedPackets, TheChoiceOfMachinePrefersLinkedThenQuickThenSettled) {
  const auto now = clock.now();
  const base::Bytes syn = tcp_packet(ME, 4000, "192.168.50.5", 80);
  connector->plans[m1] = FakeConnector::Plan::Hang;
  connector->plans[m2] = FakeConnector::Plan::Hang;
  const ip::DeviceAddresses own{*address(ME).v4(), proto::private_ipv6_address(map.ranges, me)};

  // A settling and not released, B down: B is chosen and its link starts.
  engine.peers.emplace(m1, new_peer_entry(own, {}, now));
  entry(m1).state = settling_until(std::chrono::seconds(2));
  entry(m1).retry_after = now + std::chrono::seconds(2);
  route(syn);
  EXPECT_TRUE(std::holds_alternative<LinkConnecting>(entry(m2).state));
  EXPECT_EQ(std::get<LinkConnecting>(entry(m2).state).queue.size(), 1u);

  // A connecting for 2 s is chosen and the packet waits there; for 5 s, B (down) is chosen
  // and starts while A's attempt goes on.
  engine.peers.clear();
  connector->asked.clear();
  engine.peers.emplace(m1, new_peer_entry(own, {}, now));
  entry(m1).state = LinkConnecting{{}, now - std::chrono::seconds(2)};
  route(syn);
  EXPECT_EQ(std::get<LinkConnecting>(entry(m1).state).queue.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LinkDown>(entry(m2).state));

  engine.peers.clear();
  engine.peers.emplace(m1, new_peer_entry(own, {}, now));
  entry(m1).state = LinkConnecting{{}, now - std::chrono::seconds(5)};
  route(syn);
  EXPECT_TRUE(std::get<LinkConnecting>(entry(m1).state).queue.empty());
  EXPECT_EQ(std::get<LinkConnecting>(entry(m2).state).queue.size(), 1u);
}

TEST_F(RoutedPackets, AnUnreachableMarkSendsNewConversationsToTheOtherMachine) {
  route(udp_packet(ME, 4000, "192.168.50.5", 53));
  ASSERT_TRUE(std::holds_alternative<LinkUp>(entry(m1).state));
  connector->made[m1]->sent.clear();
  {
    std::lock_guard lock(entry(m1).flows->mu);
    entry(m1).flows->unreachable[address("192.168.50.9")] = clock.now() + std::chrono::seconds(60);
  }
  EXPECT_EQ(outcome(udp_packet(ME, 4001, "192.168.50.9", 53)), "sent to Gateway-Two");
  // With both marked, every machine counts again and the linked one wins.
  {
    std::lock_guard lock(entry(m2).flows->mu);
    entry(m2).flows->unreachable[address("192.168.50.9")] = clock.now() + std::chrono::seconds(60);
  }
  EXPECT_EQ(outcome(udp_packet(ME, 4002, "192.168.50.9", 53)), "sent to gateway-one");
  // A live conversation stays with its machine although the other is linked too.
  EXPECT_EQ(outcome(udp_packet(ME, 4001, "192.168.50.9", 53)), "sent to Gateway-Two");
}

} // namespace
} // namespace quorvel::network

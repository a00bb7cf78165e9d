// Packets from the adapter: where each goes, and which are answered or dropped.

#include "engine_fixture.h"

#include "../dns_test_messages.h"

#include "quorvel/network/engine/routes.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/proto/private_tld.h"

#include <boost/asio/ip/udp.hpp>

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
  // UDP to A's open port with 4 bytes of payload, and `off` bytes more or fewer than its IP
  // header says.
  const auto udp_off_by = [](std::string_view from, std::string_view to, int off) {
    base::Bytes datagram = udp_datagram(4000, 22);
    datagram.insert(datagram.end(), {1, 2, 3, 4});
    datagram[5] = static_cast<std::uint8_t>(datagram.size());
    base::Bytes packet = address(to).is_v4() ? ipv4_packet(17, from, to, datagram)
                                             : ipv6_packet(17, from, to, datagram);
    packet.resize(static_cast<std::size_t>(static_cast<int>(packet.size()) + off));
    return packet;
  };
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
      {"from the node's own IPv6 socket", udp_packet(me6, 41642, "2001:db8::1", 3478), "none"},
      // The kernel gives a program's socket of one family the port of the node's socket of the
      // other.
      {"a program's IPv4 socket on the IPv6 socket's port", udp_packet(ME, 41642, A_V4, 53),
       "sent to alpha"},
      {"a program's IPv6 socket on the IPv4 socket's port", udp_packet(me6, 41641, a6, 53),
       "sent to alpha"},
      {"from a wrong source to the internet", udp_packet("192.168.1.4", 4000, "8.8.8.8", 53),
       "none"},
      {"internet with the exit off", tcp_packet(ME, 4000, "8.8.8.8", 443), "reset"},
      {"IPv4 with options", std::move(with_options), "none"},
      {"a fragment", ipv4_packet(17, ME, A_V4, udp_datagram(4000, 22), 0x2000), "none"},
      {"as long as its length says", udp_off_by(ME, A_V4, 0), "sent to alpha"},
      {"longer than its length says", udp_off_by(ME, A_V4, 1), "none"},
      {"shorter than its length says", udp_off_by(ME, A_V4, -1), "none"},
      {"IPv6 as long as its length says", udp_off_by(me6, a6, 0), "sent to alpha"},
      {"IPv6 longer than its length says", udp_off_by(me6, a6, 1), "none"},
      {"IPv6 shorter than its length says", udp_off_by(me6, a6, -1), "none"},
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
  // A link made before still carries the device's packets.
  engine.connect_services_only = false;
  EXPECT_EQ(outcome(tcp_packet(ME, 4001, A_V4, 22)), "sent to alpha");
  engine.connect_services_only = true;
  EXPECT_EQ(outcome(tcp_packet(ME, 4002, A_V4, 22)), "sent to alpha");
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

// Questions over UDP to the resolver's addresses that come as adapter packets, before the
// addresses are local: answered at once from the network's own names, else by a question task,
// of which at most MAX_QUESTION_TASKS run.
struct ResolverPackets : testing::BlockingPool, AdapterPackets {
  ResolverPackets()
      : silent(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    engine.resolver = new_resolver_shared(new_upstream_state(nullptr, clock, blocking));
    engine.resolver->set_network_map(map);
    // The network's server is a socket that never answers, reached through the adapter's
    // /20 on the loopback.
    engine.resolver->set_adapter_ipv4_range(base::Ipv4Address{{127, 0, 0, 0}});
    proto::DnsSettings settings;
    settings.servers = {proto::DnsServer{proto::DnsServer::Plain{
        base::SocketAddress{base::Ipv4Address{{100, 96, 16, 1}}, silent.local_endpoint().port()}}}};
    engine.resolver->replace_settings(settings);
    engine.question_tasks = std::make_shared<base::StopSource>(io.get_executor());
  }
  static base::Bytes question_to(std::string_view from, std::string_view to,
                                 const base::Bytes& message) {
    base::Bytes datagram = udp_datagram(5353, 53);
    datagram.insert(datagram.end(), message.begin(), message.end());
    datagram[4] = static_cast<std::uint8_t>(datagram.size() >> 8);
    datagram[5] = static_cast<std::uint8_t>(datagram.size());
    return address(to).is_v4() ? ipv4_packet(17, from, to, datagram)
                               : ipv6_packet(17, from, to, datagram);
  }
  std::string own_name() const { return "laptop.office." + std::string(proto::PRIVATE_TLD); }
  boost::asio::ip::udp::socket silent;
};

TEST_F(ResolverPackets, OwnNamesAreAnsweredAtOnceAndOtherNamesByAtMostSoManyTasks) {
  const std::string me6 = v6_of(me);
  const struct {
    std::string from;
    std::string resolver;
    std::size_t header;
  } askers[] = {{ME, RESOLVER_V4, 28}, {me6, "fd7a:115c:a1e0::35", 48}};
  for (const auto& asker : askers) {
    SCOPED_TRACE(asker.resolver);
    route(question_to(asker.from, asker.resolver, testing::question(own_name(), 1, 0x0707)));
    const std::vector<base::Bytes> answers = to_adapter();
    ASSERT_EQ(answers.size(), 1u);
    const base::Bytes& reply = answers.front();
    ASSERT_GT(reply.size(), asker.header + 12);
    const bool v4 = asker.header == 28;
    const std::size_t addresses = v4 ? 12 : 8;
    const std::size_t length = v4 ? 4 : 16;
    const base::Bytes back = question_to(asker.resolver, asker.from, {});
    const auto span = [&](const base::Bytes& packet) {
      return base::Bytes(packet.begin() + static_cast<std::ptrdiff_t>(addresses),
                         packet.begin() + static_cast<std::ptrdiff_t>(addresses + 2 * length));
    };
    EXPECT_EQ(span(reply), span(back)) << "from the resolver's address to the asker's";
    const std::size_t udp = asker.header - 8;
    EXPECT_EQ(reply[udp] << 8 | reply[udp + 1], 53);
    EXPECT_EQ(reply[udp + 2] << 8 | reply[udp + 3], 5353);
    EXPECT_EQ(reply[asker.header] << 8 | reply[asker.header + 1], 0x0707);
    EXPECT_EQ(testing::answer_count(base::ByteView(reply).subspan(asker.header)), 1);
  }

  route(question_to(ME, RESOLVER_V4, base::Bytes{0x12, 0x34, 0x01}));
  EXPECT_TRUE(to_adapter().empty()) << "no question, no answer";

  for (std::size_t i = 0; i <= MAX_QUESTION_TASKS; ++i) {
    const std::string name = "host" + std::to_string(i) + ".example.com";
    route(question_to(ME, RESOLVER_V4, testing::question(name, 1)));
  }
  EXPECT_EQ(engine.question_tasks->live_tasks(), MAX_QUESTION_TASKS);
  route(question_to(ME, RESOLVER_V4, testing::question(own_name(), 1)));
  EXPECT_EQ(to_adapter().size(), 1u) << "the network's own names need no task";
}

} // namespace
} // namespace quorvel::network

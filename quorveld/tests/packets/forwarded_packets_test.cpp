// A peer's conversation into a subnet behind this machine, through the whole of the agent's
// side: the peer's datagrams on `quorvel/ip/1`, the packet state, the peer's talks and a UDP
// flow on a real socket into a lan namespace of the test's with an echo server, and the
// echo back to the peer as a datagram.

#include "quorvel/agent/forwarding/machine_lookups.h"
#include "quorvel/agent/packets/packets_handler.h"

#include "../agent_fixture.h"

#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/proto/peer_map.h"

#include "quorvel/transport/testing/netns.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

const base::SocketAddress PEER_END{*base::IpAddress::parse("198.18.16.2"), 40000, 0};
const base::SocketAddress LAN_UDP_ECHO{*base::IpAddress::parse("10.62.0.2"), 7000, 0};

// This machine's side in a namespace of its own, made before anything binds; the lan is a
// second namespace joined to it by a veth pair, with a UDP echo server on 7000.
class SubnetLan : public ::testing::Test {
protected:
  SubnetLan() : lan_("qvplan" + std::to_string(::getpid())) {
    if (!home_.available()) {
      unavailable_ = home_.unavailable_reason();
      return;
    }
    const std::string setup =
        "ip netns add " + lan_ + " && ip link add qvp0 type veth peer name qvp1 netns " + lan_ +
        " && ip addr add 10.62.0.1/24 dev qvp0 && ip link set qvp0 up && ip netns exec " + lan_ +
        " sh -c 'ip link set lo up && ip addr add 10.62.0.2/24 dev qvp1 && ip link set qvp1 up' "
        "&& (ip netns exec " +
        lan_ + " socat UDP-RECVFROM:7000,fork EXEC:cat >/dev/null 2>&1 &)";
    if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
      unavailable_ = "cannot make the lan namespace with iproute2 and socat";
      return;
    }
    for (int i = 0; i < 100; ++i) {
      if (std::system(("ip netns exec " + lan_ + " ss -lnu | grep -q :7000").c_str()) == 0) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    unavailable_ = "the echo server of the lan did not start";
  }
  ~SubnetLan() override {
    // Only the test's own programs run in its lan.
    (void)std::system(("ip netns pids " + lan_ + " 2>/dev/null | xargs -r kill; ip netns del " +
                       lan_ + " >/dev/null 2>&1")
                          .c_str());
  }

  transport::testing::ThreadNamespace home_;
  std::string lan_;
  std::string unavailable_;
};

class ForwardedPacketsTest : public testing::AgentFixtureOn<SubnetLan> {
protected:
  void SetUp() override {
    if (!unavailable_.empty()) {
      GTEST_SKIP() << unavailable_;
    }
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    (void)agent_.trust->set_trust_signed(SignedGrants{});
    (void)agent_.trust->set_trust_machines({{device_key_.id(), MachineGrant{{}, {}, 2}}}, 1);
    BehindGrant grant;
    grant.networks = {{*base::IpAddress::parse("10.62.0.0"), 24}};
    (void)agent_.trust->set_trust_behind(
        {{device_key_.id(), std::make_shared<const BehindGrant>(grant)}});
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::IP_PROTOCOL)})));
    auto flows = std::make_shared<Flows>(
        io_.get_executor(), Flows::Setup{agent_.trust, std::make_shared<Forwarder>(clock_), clock_,
                                         pool_.get_executor(), nullptr, [] {
                                           return std::optional<base::SocketAddress>();
                                         }});
    state_ = std::make_shared<PacketState>(
        PacketState::Setup{agent_.trust, audit_, std::move(flows), clock_, io_.get_executor(),
                           agent_key_.id(), nullptr, nullptr, map_});
    state_->apply_network_info(PrivateNetworkInfo{base::Ipv4Address{{198, 18, 16, 0}},
                                                  *base::IpAddress::parse("fd12:3456:789a::")->v6(),
                                                  agent_key_.id(), 1});
    router_.emplace(transport::Router::spawn(
        io_.get_executor(), *agent_endpoint_,
        {{std::string(proto::IP_PROTOCOL), std::make_shared<Packets>(agent_, state_)}},
        base::SystemClock::instance()));
  }

  void TearDown() override {
    // The flow ends once the peer may no longer reach the lan.
    (void)agent_.trust->set_trust_behind({});
    (void)transport::testing::drain(io_, 300ms);
  }

  // The peer's datagram of `packet`.
  static base::Bytes as_datagram(const base::Bytes& packet) {
    base::Bytes datagram{0};
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
  }

  // The map of the network as this machine sees it; empty unless a test fills it.
  std::shared_ptr<mesh::NetworkMapChannel> map_ = std::make_shared<mesh::NetworkMapChannel>();
  std::shared_ptr<PacketState> state_;
};

TEST_F(ForwardedPacketsTest, APeersUdpIntoTheSubnetIsEchoedBackAsADatagramWithoutAnAdapter) {
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  const base::Bytes data{'p', 'i', 'n', 'g'};
  const base::Bytes packet = ip::build_udp_packet(PEER_END, LAN_UDP_ECHO, data).value();
  ASSERT_TRUE(connection->send_datagram(as_datagram(packet)));

  auto answer = transport::testing::run(io_, connection->read_datagram());
  ASSERT_TRUE(answer && *answer);
  const base::Bytes echoed((*answer)->begin() + 1, (*answer)->end());
  EXPECT_EQ(echoed, ip::build_udp_packet(LAN_UDP_ECHO, PEER_END, data).value());
  const std::vector<proto::AuditEvent::SubnetUse> uses =
      audit_events<proto::AuditEvent::SubnetUse>();
  ASSERT_EQ(uses.size(), 1U);
  EXPECT_EQ(uses[0].to, LAN_UDP_ECHO);
}

// A person's device has no machine grant: its IPv4 address comes from the map of the network.
// Linked before the map named it, its packets into the subnet are taken from that address once
// the map gives it, on the same link.
TEST_F(ForwardedPacketsTest, APersonsDeviceLinkedBeforeTheMapNamedItReachesTheSubnetOnceItDoes) {
  (void)agent_.trust->set_trust_machines({}, 1);
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  ASSERT_TRUE(run_until([&] { return state_->has_peer_entry_for_test(device_key_.id()); }));
  proto::PeerMap map;
  map.ranges = {base::Ipv4Address{{198, 18, 16, 0}},
                *base::IpAddress::parse("fd12:3456:789a::")->v6()};
  map.peers.push_back(proto::Peer{device_key_.id(), "laptop", *PEER_END.ip.v4(), {}, false});
  map_->set(mesh::NetworkMapState{map, true, false});
  state_->refresh_peer_addresses();
  const base::Bytes data{'l', 'a', 't', 'e'};
  ASSERT_TRUE(connection->send_datagram(
      as_datagram(ip::build_udp_packet(PEER_END, LAN_UDP_ECHO, data).value())));
  auto answer = transport::testing::run(io_, connection->read_datagram());
  ASSERT_TRUE(answer && *answer);
  const base::Bytes echoed((*answer)->begin() + 1, (*answer)->end());
  EXPECT_EQ(echoed, ip::build_udp_packet(LAN_UDP_ECHO, PEER_END, data).value());
}

} // namespace
} // namespace quorvel::agent

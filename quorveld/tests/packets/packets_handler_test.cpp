// `quorvel/ip/1` served by the agent: a device connects on loopback and sends IP packets as
// datagrams; what reaches this computer's adapter is recorded, and the adapter's answers are
// routed back through the packet state.

#include "quorvel/agent/packets/packets_handler.h"

#include "quorvel/agent/packets/packet_pump.h"

#include "../agent_fixture.h"
#include "../new_id.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/proto/peer_map.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using ip::testing::tcp_packet;
using ip::testing::udp_packet;
using proto::AuditEvent;

// One bit of the TCP flags byte, tested with a mask so that other flags set beside it do not
// matter.
constexpr std::uint8_t RESET_FLAG = 0x04;
// SYN (0x02) and ACK (0x10) together, 0x12: what the adapter's side answers to an opening packet.
constexpr std::uint8_t SYN_ACK_FLAGS = 0x12;
// The device has host number 2, this machine 1.
const std::string MACHINE = "198.18.16.1";
const std::string DEVICE = "198.18.16.2";

// Puts a zero byte in front of the packet, so a packet of 40 bytes travels as a datagram of 41.
// next_packet expects the same byte on the way back and strips it.
base::Bytes as_datagram(const base::Bytes& packet) {
  base::Bytes datagram{0};
  datagram.insert(datagram.end(), packet.begin(), packet.end());
  return datagram;
}

// Holds the agent's packet state beside the router that serves it, so a test can act from both
// ends: as the device through a connection, and as the adapter through state_.
class PacketsHandlerTest : public testing::AgentFixtureOn<> {
protected:
  void SetUp() override {
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    // The packet state below shares this agent's trust, which is how the grants a test changes
    // later reach it without another hand-over.
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    (void)agent_.trust->set_trust_signed(SignedGrants{});
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::IP_PROTOCOL)})));
    // Built before the router, whose handler keeps a pointer to it, and given map_ so that a test
    // can change the network map under a running agent.
    state_ = std::make_shared<PacketState>(PacketState::Setup{agent_.trust, audit_, nullptr, clock_,
                                                              io_.get_executor(), agent_key_.id(),
                                                              nullptr, nullptr, map_});
    state_->apply_network_info(PrivateNetworkInfo{base::Ipv4Address{{198, 18, 16, 0}},
                                                  *base::IpAddress::parse("fd12:3456:789a::")->v6(),
                                                  agent_key_.id(), 1});
    // Comes last in the set-up: it needs the bound endpoint, and a connection may reach the
    // handler as soon as the loop runs.
    router_.emplace(transport::Router::spawn(
        io_.get_executor(), *agent_endpoint_,
        {{std::string(proto::IP_PROTOCOL), std::make_shared<Packets>(agent_, state_)}},
        base::SystemClock::instance()));
  }

  // The device may reach `ports` of this machine.
  void grant_ports(proto::PortRanges ports) {
    (void)agent_.trust->set_trust_machines(
        {{device_key_.id(), MachineGrant{std::move(ports), {}, 2}}}, 1);
  }

  // Having a sink is what counts as having an adapter here. Each packet is copied, because the
  // view handed to the sink owns no bytes.
  void plug_adapter() {
    state_->set_packet_sink([this](base::ByteView packet) {
      into_adapter_.emplace_back(packet.begin(), packet.end());
    });
  }

  std::size_t adapter_packets() const { return into_adapter_.size(); }

  // Runs the loop until the connection is closed. Empty when the run gives no result or the
  // connection gives no reason, so callers assert on it before reading the code.
  std::optional<transport::CloseReason> wait_closed(transport::Connection& connection) {
    auto closed = transport::testing::run(io_, connection.closed());
    if (!closed || !*closed) {
      return std::nullopt;
    }
    return **closed;
  }

  // The reason when the connection closes within `limit` of real time.
  std::optional<transport::CloseReason> closed_within(transport::Connection& connection,
                                                      std::chrono::milliseconds limit) {
    // The connection and the limit are parameters, not captures: parameters are copied into the
    // coroutine's frame and do not depend on how long the lambda object lives.
    auto waited = transport::testing::run(
        io_,
        [](transport::Connection held, std::chrono::milliseconds limit)
            -> boost::asio::awaitable<std::optional<transport::CloseReason>> {
          using namespace boost::asio::experimental::awaitable_operators;
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
          // Whichever ends first wins and the other is cancelled; index 0 is the close. With
          // as_tuple the timer hands over its error code as a value instead of throwing it.
          auto first = co_await (
              held.closed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
          if (first.index() == 0 && std::get<0>(first)) {
            co_return *std::get<0>(first);
          }
          co_return std::nullopt;
        }(connection, limit));
    // An empty result stands for the timer running out, for a close without a reason, and for a
    // run that gave nothing.
    return waited ? *waited : std::nullopt;
  }

  // The next packet the agent sends the device.
  std::optional<base::Bytes> next_packet(transport::Connection& connection) {
    auto datagram = transport::testing::run(io_, connection.read_datagram());
    // The order of the checks matters: the run, the read and the length must hold before the first
    // byte is looked at. A datagram with another first byte is used up and gives nothing; it is
    // not skipped in favour of the next one.
    if (!datagram || !*datagram || (*datagram)->empty() || (**datagram)[0] != 0) {
      return std::nullopt;
    }
    return base::Bytes((*datagram)->begin() + 1, (*datagram)->end());
  }

  // True says only that sending gave no error. Whether the packet arrived is seen at the sink, so
  // tests follow this with run_until on adapter_packets.
  bool send(transport::Connection& connection, const base::Bytes& packet) {
    return connection.send_datagram(as_datagram(packet)).has_value();
  }

  // The map of the network as this machine sees it; empty unless a test fills it.
  std::shared_ptr<mesh::NetworkMapChannel> map_ = std::make_shared<mesh::NetworkMapChannel>();
  // The same object the router's handler works on, so calls made here take effect on live
  // connections.
  std::shared_ptr<PacketState> state_;
  // Filled by the sink, on the test's loop, which runs on this thread.
  std::vector<base::Bytes> into_adapter_;
};

// Goes through the combinations on one agent. A peer without rights gets 403 even though the
// adapter is there; a peer with a port but no adapter gets 503; an exit user is admitted without
// an adapter.
TEST_F(PacketsHandlerTest, PeersAreAdmittedByTheirRightsAndTheAdapter) {
  struct Case {
    std::string name;
    // A machine grant for port 80. When false the grant stays, with its host number but without
    // ports, and that alone admits nobody.
    bool local_port;
    // A port rule of a person's device towards this machine.
    bool port_rule;
    bool exit;
    bool adapter;
    // The code and reason of the expected close; empty when the connection must stay open.
    std::optional<std::pair<std::uint64_t, std::string>> closed;
  };
  const std::vector<Case> cases = {
      {"no right at all", false, false, false, true,
       std::pair<std::uint64_t, std::string>{403, "no rule"}},
      {"local access without the adapter", true, false, false, false,
       std::pair<std::uint64_t, std::string>{503, "no network service"}},
      {"exit user without the adapter", false, false, true, false, std::nullopt},
      {"local access with the adapter", true, false, false, true, std::nullopt},
      {"a port rule with the adapter", false, true, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent carries over from case to case, so each of the three rights is set again every
    // time, to an empty value where the case lacks it.
    grant_ports(c.local_port ? proto::PortRanges{{80, 80}} : proto::PortRanges{});
    (void)agent_.trust->set_trust_signed(
        c.port_rule ? SignedGrants{{}, {{device_key_.id(), {{80, 80}}}}} : SignedGrants{});
    (void)agent_.trust->set_trust_exit_users(c.exit ? PeerSet{device_key_.id()} : PeerSet{});
    // Takes away the adapter of the case before; otherwise a case without one would still find the
    // old sink.
    state_->set_packet_sink(nullptr);
    if (c.adapter) {
      plug_adapter();
    }
    auto connection = connect(proto::IP_PROTOCOL);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    // A refused peer still connects: the refusal arrives afterwards as a close, which is why the
    // connection is asserted for every case.
    if (c.closed) {
      const std::optional<transport::CloseReason> reason = wait_closed(*connection);
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->code, c.closed->first);
      EXPECT_EQ(reason->reason, c.closed->second);
      continue;
    }
    // Staying open can only be shown by waiting, so each admitted case spends the full 300 ms
    // here.
    EXPECT_FALSE(closed_within(*connection, std::chrono::milliseconds(300)));
    connection->close(0, "done");
    (void)closed_within(*connection, std::chrono::milliseconds(300));
  }
}

// Sends five packets over one connection, to an open port, to a closed one and from a foreign
// address, then checks what reached the adapter, what came back and what the audit kept.
TEST_F(PacketsHandlerTest, PacketsForThisMachinePassByTheRulesAndAreAuditedOncePerPort) {
  grant_ports({{80, 80}});
  plug_adapter();
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();

  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40000, MACHINE, 80)));
  ASSERT_TRUE(run_until([&] { return adapter_packets() == 1; }));
  // The adapter's answer goes back within the conversation.
  state_->route_adapter_packet(tcp_packet(MACHINE, 80, DEVICE, 40000, SYN_ACK_FLAGS));
  EXPECT_EQ(next_packet(*connection), tcp_packet(MACHINE, 80, DEVICE, 40000, SYN_ACK_FLAGS));

  // A port no rule opens is reset, twice, but audited once; a packet from another source is
  // dropped.
  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40001, MACHINE, 22)));
  std::optional<base::Bytes> reset = next_packet(*connection);
  ASSERT_TRUE(reset);
  // Byte 33 is the flags byte: 20 bytes of IPv4 header without options, then offset 13 in the TCP
  // header. The assert before it keeps an empty result from being read.
  EXPECT_NE((*reset)[33] & RESET_FLAG, 0);
  // A new source port makes this a new attempt on port 22. It gets a reset of its own but adds no
  // second audit record.
  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40002, MACHINE, 22)));
  EXPECT_TRUE(next_packet(*connection));
  ASSERT_TRUE(send(*connection, udp_packet("198.18.16.9", 40000, MACHINE, 80)));
  // Sent behind the foreign packet and allowed by the rule, so it is the one that should bring the
  // count from 1 to 2.
  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40003, MACHINE, 80)));
  ASSERT_TRUE(run_until([&] { return adapter_packets() == 2; }));

  connection->close(0, "done");
  // The end record is written after the close has been handled, not within close(), so the loop
  // has to run until it shows up.
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::NetworkEnd>().empty(); }));
  const std::vector<AuditEvent::NetworkUse> uses = audit_events<AuditEvent::NetworkUse>();
  // Four TCP packets went to two ports, and one record per port remains, in the order the ports
  // were first tried: 80, then 22.
  ASSERT_EQ(uses.size(), 2U);
  EXPECT_EQ(uses[0], (AuditEvent::NetworkUse{80, false, proto::Outcome{proto::Outcome::Ok{}}}));
  EXPECT_EQ(uses[1], (AuditEvent::NetworkUse{
                         22, false, proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}}));
  const AuditEvent::NetworkEnd end = audit_events<AuditEvent::NetworkEnd>().at(0);
  // Port 80 was opened from source ports 40000 and 40003, which fits the 2 here, out of five
  // packets sent.
  EXPECT_EQ(end.conversations, 2U);
  EXPECT_EQ(end.reason, "closed");
  EXPECT_GT(end.received, 0U);
  EXPECT_GT(end.sent, 0U);
}

// A person's device has no machine grant to take a host number from: its IPv4 address is the
// one the map of the network gives it, and its packets from there pass.
TEST_F(PacketsHandlerTest, APersonsDeviceSendsFromTheAddressTheMapGivesIt) {
  (void)agent_.trust->set_trust_signed(SignedGrants{{}, {{device_key_.id(), {{80, 80}}}}});
  proto::PeerMap map;
  // The same block and prefix that SetUp gave the packet state, so DEVICE lies inside the range of
  // the map.
  map.ranges = {base::Ipv4Address{{198, 18, 16, 0}},
                *base::IpAddress::parse("fd12:3456:789a::")->v6()};
  map.peers.push_back(proto::Peer{
      device_key_.id(), "laptop", *base::IpAddress::parse(DEVICE)->v4(), {{80, 80}}, false});
  // Set before the connection opens, so the device's address is already in the map when it links.
  map_->set(mesh::NetworkMapState{map, true, false});
  plug_adapter();
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40000, MACHINE, 80)));
  ASSERT_TRUE(run_until([&] { return adapter_packets() == 1; }));
  state_->route_adapter_packet(tcp_packet(MACHINE, 80, DEVICE, 40000, SYN_ACK_FLAGS));
  EXPECT_EQ(next_packet(*connection), tcp_packet(MACHINE, 80, DEVICE, 40000, SYN_ACK_FLAGS));
  connection->close(0, "done");
}

// The device links while the map does not name it yet, and stays linked while later maps give
// it an address, another one, and none: its IPv4 packets pass from the address of the map in
// force, and the adapter's answers find it there; its IPv6 address never changes.
TEST_F(PacketsHandlerTest, ALinkedPersonsDeviceTakesItsAddressFromEachNewMap) {
  const PrivateNetworkInfo network = *state_->network();
  const std::string machine_v6 =
      base::IpAddress(private_addresses_of(network, agent_key_.id(), 1).v6).to_string();
  // Worked out without a host number: the IPv6 address exists even while no map gives the device
  // an IPv4 one. That makes it usable as a marker in every step below.
  const std::string device_v6 =
      base::IpAddress(private_addresses_of(network, device_key_.id(), std::nullopt).v6).to_string();
  const std::string other = "198.18.16.3";
  (void)agent_.trust->set_trust_signed(SignedGrants{{}, {{device_key_.id(), {{80, 80}}}}});
  // A map that names another device only.
  const auto map_giving = [&](std::optional<std::string> address) {
    proto::PeerMap map;
    map.ranges = {network.ipv4_block, network.ipv6_prefix};
    // Present in each map under a new id, so a map that leaves the device out is still not empty.
    // Its address, ending in 9, is not one the steps send from.
    map.peers.push_back(proto::Peer{
        testing::new_id(), "printer", *base::IpAddress::parse("198.18.16.9")->v4(), {}, false});
    if (address) {
      map.peers.push_back(proto::Peer{
          device_key_.id(), "laptop", *base::IpAddress::parse(*address)->v4(), {{80, 80}}, false});
    }
    return mesh::NetworkMapState{std::move(map), true, false};
  };
  map_->set(map_giving(std::nullopt));
  bool following = true;
  // The state goes into the coroutine as a shared pointer, but the flag is a reference to a local
  // of this test. The test must therefore see the task end before it returns.
  boost::asio::co_spawn(
      state_->executor(),
      [](std::shared_ptr<PacketState> state, bool& running) -> boost::asio::awaitable<void> {
        co_await follow_network_map(std::move(state));
        running = false;
      }(state_, following),
      boost::asio::detached);
  plug_adapter();
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // The device has to be linked before the first step, since the steps are about changes under a
  // connection that stays up.
  ASSERT_TRUE(run_until([&] { return state_->has_peer_entry_for_test(device_key_.id()); }));

  struct Step {
    std::string name;
    std::optional<std::string> in_map;
    // The IPv4 sources tried, and whether the packet from each reaches the adapter.
    std::vector<std::pair<std::string, bool>> sources;
  };
  // The order carries the test: DEVICE passes in the second step and must fail in the third on the
  // same connection, so an address kept from an older map would show.
  const std::vector<Step> steps = {
      {"linked before the map names it", std::nullopt, {{DEVICE, false}}},
      {"the map names it", DEVICE, {{DEVICE, true}, {other, false}}},
      {"the map gives it another address", other, {{DEVICE, false}, {other, true}}},
      {"the map leaves it out", std::nullopt, {{DEVICE, false}, {other, false}}},
  };
  // Raised before every packet, so none shares its ports with a conversation begun under an
  // earlier map. The first pair uses 40001 and 40002.
  std::uint16_t port = 40000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    map_->set(map_giving(step.in_map));
    // The follow task takes the new map before any packet of this step arrives.
    io_.restart();
    // Runs what is ready without waiting for more. The restart before it is needed because a
    // stopped io_context would return at once and leave the new map untaken.
    io_.poll();
    for (const auto& [source, passes] : step.sources) {
      SCOPED_TRACE(source);
      const std::size_t before = adapter_packets();
      const base::Bytes packet = tcp_packet(source, ++port, MACHINE, 80);
      ASSERT_TRUE(send(*connection, packet));
      // An IPv6 packet behind it, which always passes, says that the first one was handled.
      const base::Bytes behind = tcp_packet(device_v6, ++port, machine_v6, 80);
      ASSERT_TRUE(send(*connection, behind));
      // Comparing with the last packet is unambiguous, as the source port of the marker is used
      // only once.
      ASSERT_TRUE(
          run_until([&] { return !into_adapter_.empty() && into_adapter_.back() == behind; }));
      // Only what came in since `before`: the packet and its marker, two in all, when the source
      // is allowed, or the marker alone when it is not.
      const std::vector<base::Bytes> arrived(
          into_adapter_.begin() + static_cast<std::ptrdiff_t>(before), into_adapter_.end());
      EXPECT_EQ(arrived.size(), passes ? 2U : 1U);
      EXPECT_EQ(arrived.front() == packet, passes);
      if (passes) {
        // The port was raised twice since the packet was built, so its source port is one less
        // than the current value: 40003 when the marker used 40004.
        const base::Bytes answer = tcp_packet(MACHINE, 80, source, port - 1, SYN_ACK_FLAGS);
        state_->route_adapter_packet(answer);
        // Reads the very next datagram, so a reset sent for a packet dropped earlier would turn up
        // here in place of the answer.
        EXPECT_EQ(next_packet(*connection), answer);
      }
    }
  }
  connection->close(0, "done");
  // Closing the map channel is what lets follow_network_map finish; the wait after it keeps the
  // coroutine from writing to `following` once the test has returned.
  map_->close();
  EXPECT_TRUE(run_until([&] { return !following; }));
}

TEST_F(PacketsHandlerTest, ASecondConnectionReplacesTheFirstAndCarriesOn) {
  grant_ports({{80, 80}});
  plug_adapter();
  auto first = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(first);
  // Without this wait both connections could be under way at once, and it would not be settled
  // which of them is the first.
  ASSERT_TRUE(run_until([&] { return state_->has_peer_entry_for_test(device_key_.id()); }));
  auto second = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(second);
  const std::optional<transport::CloseReason> reason = wait_closed(*first);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 0U);
  EXPECT_EQ(reason->reason, "replaced");
  // Same device and same address as before, now over the second connection: the packet must pass
  // and the answer must come back there, not on the closed one.
  ASSERT_TRUE(send(*second, tcp_packet(DEVICE, 40000, MACHINE, 80)));
  ASSERT_TRUE(run_until([&] { return adapter_packets() == 1; }));
  state_->route_adapter_packet(tcp_packet(MACHINE, 80, DEVICE, 40000, SYN_ACK_FLAGS));
  EXPECT_TRUE(next_packet(*second));
}

TEST_F(PacketsHandlerTest, RulesThatLeaveThePeerNothingCloseItsConnectionRevoked) {
  grant_ports({{80, 80}});
  plug_adapter();
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection);
  // Uses a port before the rights go, because a connection that used none would leave no end
  // record to check.
  ASSERT_TRUE(send(*connection, tcp_packet(DEVICE, 40000, MACHINE, 80)));
  ASSERT_TRUE(run_until([&] { return adapter_packets() == 1; }));

  // The empty grant changes the trust; the call after it has the packet state compare its linked
  // peers with the trust and close those left without rights.
  grant_ports({});
  state_->revoke_unallowed_peers();
  const std::optional<transport::CloseReason> reason = wait_closed(*connection);
  ASSERT_TRUE(reason);
  // The same code as a refusal on arrival, told apart by the reason: "no rule" there, "revoked"
  // here.
  EXPECT_EQ(reason->code, 403U);
  EXPECT_EQ(reason->reason, "revoked");
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::NetworkEnd>().empty(); }));
  EXPECT_EQ(audit_events<AuditEvent::NetworkEnd>().at(0).reason, "revoked");
}

TEST_F(PacketsHandlerTest, AConnectionThatUsedNoPortLeavesNoEndRecord) {
  grant_ports({{80, 80}});
  plug_adapter();
  auto connection = connect(proto::IP_PROTOCOL);
  ASSERT_TRUE(connection);
  // Makes sure the peer was really admitted; a connection closed before that would leave no record
  // for a different reason.
  ASSERT_TRUE(run_until([&] { return state_->has_peer_entry_for_test(device_key_.id()); }));
  connection->close(0, "done");
  (void)closed_within(*connection, std::chrono::milliseconds(500));
  // Long enough for the handler's end, which an end record would follow at once.
  ASSERT_TRUE(run_until([&] { return agent_.connections->total() == 0; }));
  EXPECT_TRUE(audit_events<AuditEvent::NetworkEnd>().empty());
}

} // namespace
} // namespace quorvel::agent

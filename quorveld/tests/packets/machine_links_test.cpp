// Links to other machines: this device's packet state, as a machine of the network, links to
// a real agent serving `quorvel/ip/1` on loopback when its adapter sends to that agent's
// private address, and the agent's answers come back into the adapter.

#include "quorvel/agent/packets/machine_links.h"
#include "quorvel/agent/packets/packets_handler.h"

#include "../agent_fixture.h"
#include "../new_id.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/transport/testing/captured_log.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using ip::testing::tcp_packet;

constexpr std::uint8_t ANSWER_FLAGS = 0x12;
// The agent has host number 1, the linking machine 2.
const std::string AGENT = "198.18.16.1";
const std::string HERE = "198.18.16.2";

PrivateNetworkInfo network_of(const crypto::EndpointId& own, std::uint16_t host) {
  return PrivateNetworkInfo{base::Ipv4Address{{198, 18, 16, 0}},
                            *base::IpAddress::parse("fd12:3456:789a::")->v6(), own, host};
}

// What one side's adapter was given; its sink runs on the test's loop, on this thread.
struct Adapter {
  std::vector<base::Bytes> packets;

  std::function<void(base::ByteView)> sink() {
    return [this](base::ByteView packet) {
      packets.emplace_back(packet.begin(), packet.end());
    };
  }
  std::vector<base::Bytes> taken() const { return packets; }
};

class MachineLinksTest : public testing::AgentFixtureOn<> {
protected:
  void SetUp() override {
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    (void)agent_.trust->set_trust_signed(SignedGrants{});
    // The linking machine may reach the agent's port 80.
    (void)agent_.trust->set_trust_machines({{device_key_.id(), MachineGrant{{{80, 80}}, {}, 2}}},
                                           1);
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::IP_PROTOCOL)})));
    agent_state_ = std::make_shared<PacketState>(
        PacketState::Setup{agent_.trust, audit_, nullptr, clock_, io_.get_executor(),
                           agent_key_.id(), nullptr, nullptr});
    agent_state_->apply_network_info(network_of(agent_key_.id(), 1));
    agent_state_->set_packet_sink(agent_adapter_.sink());
    router_.emplace(transport::Router::spawn(
        io_.get_executor(), *agent_endpoint_,
        {{std::string(proto::IP_PROTOCOL), std::make_shared<Packets>(agent_, agent_state_)}},
        base::SystemClock::instance()));

    (void)trust_->set_trust_signed(SignedGrants{});
    allow_towards(agent_key_.id());
    here_ = std::make_shared<PacketState>(
        PacketState::Setup{trust_, nullptr, nullptr, clock_, io_.get_executor(), device_key_.id(),
                           nullptr, machine_link_starter(node_, device_key_)});
    here_->apply_network_info(network_of(device_key_.id(), 2));
    here_->set_packet_sink(adapter_.sink());
  }

  void TearDown() override { here_.reset(); }

  // This machine may reach port 80 of `machine`, which has host number 1.
  void allow_towards(const crypto::EndpointId& machine) {
    (void)trust_->set_trust_machines({{machine, MachineGrant{{}, {{80, 80}}, 1}}}, 2);
  }

  bool is_connected(const crypto::EndpointId& machine) {
    const std::optional<LinkState> link = here_->link_state_for_test(machine);
    return link && std::holds_alternative<LinkConnected>(*link);
  }

  std::shared_ptr<Trust> trust_ = new_trust({}, clock_);
  std::shared_ptr<PacketState> agent_state_;
  std::shared_ptr<PacketState> here_;
  Adapter agent_adapter_;
  Adapter adapter_;
};

TEST_F(MachineLinksTest, QueuedPacketsGoFirstInOrderAndTheAnswersComeBackIntoTheAdapter) {
  const std::vector<base::Bytes> sent = {tcp_packet(HERE, 40000, AGENT, 80),
                                         tcp_packet(HERE, 40001, AGENT, 80),
                                         tcp_packet(HERE, 40002, AGENT, 80)};
  for (const base::Bytes& packet : sent) {
    here_->route_adapter_packet(packet);
  }
  ASSERT_TRUE(run_until([&] { return agent_adapter_.taken().size() == sent.size(); }));
  EXPECT_EQ(agent_adapter_.taken(), sent);
  EXPECT_TRUE(is_connected(agent_key_.id()));

  agent_state_->route_adapter_packet(tcp_packet(AGENT, 80, HERE, 40001, ANSWER_FLAGS));
  ASSERT_TRUE(run_until([&] { return adapter_.taken().size() == 1; }));
  EXPECT_EQ(adapter_.taken()[0], tcp_packet(AGENT, 80, HERE, 40001, ANSWER_FLAGS));

  // Once connected, packets go straight over the link.
  here_->route_adapter_packet(tcp_packet(HERE, 40003, AGENT, 80));
  ASSERT_TRUE(run_until([&] { return agent_adapter_.taken().size() == sent.size() + 1; }));
}

TEST_F(MachineLinksTest, RightsRemovedWhileConnectingCloseTheLinkAndLeaveTheQueue) {
  here_->route_adapter_packet(tcp_packet(HERE, 40000, AGENT, 80));
  // The destination stays known; only the right towards the machine is gone.
  (void)trust_->set_trust_machines({{agent_key_.id(), MachineGrant{{}, {}, 1}}}, 2);
  // Long enough to connect, prove and close.
  (void)transport::testing::drain(io_, 1500ms);
  const std::optional<LinkState> link = here_->link_state_for_test(agent_key_.id());
  ASSERT_TRUE(link);
  EXPECT_EQ(std::get<LinkConnecting>(*link).queued.size(), 1U);
  EXPECT_TRUE(agent_adapter_.taken().empty());
}

TEST_F(MachineLinksTest, AMachineThatClosesWithNoRuleIsNotTriedAgainForFiveSeconds) {
  // The agent no longer lets this machine in.
  (void)agent_.trust->set_trust_machines({}, 1);
  here_->route_adapter_packet(tcp_packet(HERE, 40000, AGENT, 80));
  ASSERT_TRUE(run_until([&] {
    const std::optional<LinkState> link = here_->link_state_for_test(agent_key_.id());
    return link && std::holds_alternative<LinkFailed>(*link);
  }));
  here_->route_adapter_packet(tcp_packet(HERE, 40000, AGENT, 80));
  ASSERT_EQ(adapter_.taken().size(), 1U);
}

TEST_F(MachineLinksTest, AMachineThatDoesNotAnswerIsLoggedOnceAfterThirtySeconds) {
  // A machine whose address takes datagrams and never answers.
  boost::asio::ip::udp::socket silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const crypto::EndpointId machine = testing::new_id();
  const auto port = silent.local_endpoint().port();
  lookup_->add(machine, {base::SocketAddress{*base::IpAddress::parse("127.0.0.1"), port, 0}});
  allow_towards(machine);
  here_->rebuild_destinations();
  transport::testing::CapturedLog log("error,quorveld::packets=info");

  here_->route_adapter_packet(tcp_packet(HERE, 40000, AGENT, 80));
  const auto started = clock_.now();
  ASSERT_TRUE(run_until(
      [&] {
        const std::optional<LinkState> link = here_->link_state_for_test(machine);
        return link && std::holds_alternative<LinkFailed>(*link);
      },
      1s));
  EXPECT_GE(clock_.now() - started, MACHINE_LINK_CONNECT_LIMIT);
  const std::vector<std::string> lines = log.lines_with("cannot connect to the machine");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("private network: cannot connect to the machine: it does not answer"),
            std::string::npos);
  // The packet that waited is answered as unreachable.
  ASSERT_EQ(adapter_.taken().size(), 1U);
}

} // namespace
} // namespace quorvel::agent

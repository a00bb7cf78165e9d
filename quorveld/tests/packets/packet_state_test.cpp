// The packet state's roads without connections: this computer's packets towards other
// machines (links, their queue and failures, refusals into the adapter) and the machines'
// replies, with the rules of a small network.

#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/testing/packets.h"

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "../new_id.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using ip::testing::tcp_packet;
using ip::testing::udp_packet;

constexpr std::uint8_t TCP_RST = 0x04;
constexpr std::uint8_t TCP_SYN_ACK = 0x12;
const std::string OWN = "198.18.16.1";
const std::string OTHER = "198.18.16.2";

PrivateNetworkInfo network_of(const crypto::EndpointId& own) {
  return PrivateNetworkInfo{base::Ipv4Address{{198, 18, 16, 0}},
                            *base::IpAddress::parse("fd12:3456:789a::")->v6(), own, 1};
}

bool is_reset(const base::Bytes& packet) {
  // Offsets hold for an IPv4 header without options: 20 bytes of it and 20 of TCP make 40, byte 9
  // is the protocol, and the TCP flags lie at 20 + 13 = 33.
  return packet.size() >= 40 && packet[9] == ip::PROTOCOL_TCP && (packet[33] & TCP_RST) != 0;
}

// The ICMPv4 type and code of a packet, or (-1, -1).
std::pair<int, int> icmp_of(const base::Bytes& packet) {
  if (packet.size() < 28 || packet[9] != ip::PROTOCOL_ICMP) {
    // No byte can equal -1, so a packet that is too short or of another protocol fails the
    // comparison instead of being read past its end.
    return {-1, -1};
  }
  return {packet[20], packet[21]};
}

// Runs the packet state with no network under it: the sink collects what would enter the adapter,
// and the link starter only notes the machine. A started link therefore stays connecting until a
// test fails it, sweeps it or takes the rules away.
class PacketStateTest : public ::testing::Test {
protected:
  PacketStateTest() {
    (void)trust_->set_trust_signed(SignedGrants{});
    // This machine may reach the other one on 443; the other one may reach this one on 80.
    (void)trust_->set_trust_machines({{other_, MachineGrant{{{80, 80}}, {{443, 443}}, 2}}}, 1);
    // The bytes are copied, so a test can compare them after the call that handed over the view
    // has returned.
    state_->set_packet_sink([this](base::ByteView packet) {
      into_adapter_.emplace_back(packet.begin(), packet.end());
    });
    state_->apply_network_info(network_of(own_));
  }

  // Gives 0 for a missing link and for one that is failed or connected too, so only a count above
  // 0 proves that the link is connecting.
  std::size_t queued() const {
    const std::optional<LinkState> link = state_->link_state_for_test(other_);
    const auto* connecting = link ? std::get_if<LinkConnecting>(&*link) : nullptr;
    return connecting ? connecting->queued.size() : 0;
  }

  base::ManualClock clock_;
  const crypto::EndpointId own_ = testing::new_id();
  const crypto::EndpointId other_ = testing::new_id();
  std::shared_ptr<Trust> trust_ = new_trust({}, clock_);
  std::vector<crypto::EndpointId> started_;
  bool links_start_ = true;
  std::vector<base::Bytes> into_adapter_;
  std::shared_ptr<mesh::NetworkMapChannel> map_ = std::make_shared<mesh::NetworkMapChannel>();
  // Stays below the members it uses: they are initialised in declaration order, and the setup
  // reads trust_, clock_, own_ and map_.
  std::shared_ptr<PacketState> state_ = std::make_shared<PacketState>(
      PacketState::Setup{trust_,
                         nullptr,
                         nullptr,
                         clock_,
                         {},
                         own_,
                         nullptr,
                         [this](std::shared_ptr<PacketState>, const crypto::EndpointId& machine) {
                           started_.push_back(machine);
                           // Read at each start, so a test can set links_start_ to false after the
                           // fixture is built.
                           return links_start_;
                         },
                         map_});
};

TEST(PrivateAddresses, PutTheHostNumbersLowTwelveBitsIntoTheBlockAndTheIdAfterThePrefix) {
  const crypto::EndpointId device = testing::new_id();
  const PrivateNetworkInfo network = network_of(device);
  struct Case {
    std::optional<std::uint16_t> host;
    std::optional<std::string> v4;
  };
  // For 0x1ABC the low twelve bits are 0xABC: 16 + 0xA = 26 and 0xBC = 188. The top four bits are
  // ignored, so 0xFFFF ends at 31.255 and stays inside the block. Without a host number there is
  // no IPv4 address, but the IPv6 one is still made.
  for (const Case& c : std::vector<Case>{{0x1ABC, "198.18.26.188"},
                                         {0x0001, "198.18.16.1"},
                                         {0xFFFF, "198.18.31.255"},
                                         {std::nullopt, std::nullopt}}) {
    const ip::DeviceAddresses addresses = private_addresses_of(network, device, c.host);
    if (c.v4) {
      ASSERT_TRUE(addresses.v4);
      EXPECT_EQ(base::IpAddress(*addresses.v4), *base::IpAddress::parse(*c.v4));
    } else {
      EXPECT_FALSE(addresses.v4);
    }
    // The prefix fills the first 6 octets; the other 10 are the first 10 bytes of the device's id.
    EXPECT_TRUE(std::equal(addresses.v6.octets.begin(), addresses.v6.octets.begin() + 6,
                           network.ipv6_prefix.octets.begin()));
    EXPECT_TRUE(std::equal(addresses.v6.octets.begin() + 6, addresses.v6.octets.end(),
                           device.bytes().begin()));
  }
}

// A DNS query for `name`, type A, as one label after another.
base::Bytes dns_query(std::string_view name) {
  // The 12-byte DNS header: an id, the flags with recursion desired, one question, and no records
  // in the other three sections.
  base::Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // With "db.home.quorvel" the starts are 0, 3 and 8, giving 2 "db", 4 "home", 7 "quorvel"; the
  // next start, 16, is past the size of 15 and ends the loop. The name must not be empty or end in
  // a dot, since an empty label would end it early.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero byte closes the name; then come type 1 (A) and class 1 (IN), two bytes each.
  query.insert(query.end(), {0, 0, 1, 0, 1});
  return query;
}

TEST_F(PacketStateTest, TheNetworksResolverAnswersPrivateNamesAndRefusesOthers) {
  proto::PeerMap map;
  map.ranges = {base::Ipv4Address{{198, 18, 16, 0}}, network_of(own_).ipv6_prefix};
  map.label = "home";
  map.me = proto::Peer{own_, "this", base::Ipv4Address{{198, 18, 16, 1}}, {}, false};
  map.peers = {proto::Peer{other_, "db", base::Ipv4Address{{198, 18, 16, 2}}, {}, false}};
  // The state already holds this channel, so a map set now is the one its resolver answers from.
  map_->set(mesh::NetworkMapState{map, true, false});
  state_->set_helper_address(base::Ipv4Address{{198, 18, 16, 0}});
  const base::SocketAddress asker{*base::IpAddress::parse(OWN), 5353, 0};
  const base::SocketAddress resolver{*base::IpAddress::parse("198.18.31.254"), 53, 0};
  struct Case {
    std::string name;
    int code;
    int answers;
  };
  // Code 0 with no answers stands for names under the private suffix that have no address, even an
  // unknown device; code 5, refused, is for names outside it.
  for (const Case& c : std::vector<Case>{{"db.home.quorvel", 0, 1},
                                         {"quorvel", 0, 0},
                                         {"nobody.home.quorvel", 0, 0},
                                         {"example.com", 5, 0}}) {
    SCOPED_TRACE(c.name);
    into_adapter_.clear();
    state_->route_adapter_packet(ip::build_udp_packet(asker, resolver, dns_query(c.name)).value());
    ASSERT_EQ(into_adapter_.size(), 1U);
    const base::Bytes& answer = into_adapter_[0];
    // 20 bytes of IPv4 header and 8 of UDP come before the DNS header of 12.
    ASSERT_GE(answer.size(), 28U + 12U);
    // Bytes 12 to 15 are the source address, so the answer has to come from the resolver's own
    // address.
    EXPECT_EQ(answer[12], 198);
    EXPECT_EQ(answer[15], 254);
    // The low four bits of DNS byte 3 are the response code; byte 7 is the low byte of the answer
    // count.
    EXPECT_EQ(answer[28 + 3] & 0x0F, c.code);
    EXPECT_EQ(answer[28 + 7], c.answers);
    if (c.answers == 1) {
      // An A record ends with its four address bytes, and here it is the last thing in the
      // message.
      EXPECT_EQ(base::Bytes(answer.end() - 4, answer.end()), (base::Bytes{198, 18, 16, 2}));
    }
  }
  // What is no question, and anything but UDP or TCP, goes nowhere; TCP is refused as to
  // nobody.
  into_adapter_.clear();
  state_->route_adapter_packet(ip::build_udp_packet(asker, resolver, base::Bytes{1, 2}).value());
  state_->route_adapter_packet(ip::testing::echo_packet(OWN, "198.18.31.254", 7));
  EXPECT_TRUE(into_adapter_.empty());
  state_->route_adapter_packet(tcp_packet(OWN, 40000, "198.18.31.254", 53));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_TRUE(is_reset(into_adapter_[0]));
}

TEST_F(PacketStateTest, AConnectionToNoKnownDeviceIsResetFromTheAdapterSideAndOtherPacketsDropped) {
  state_->route_adapter_packet(tcp_packet(OWN, 40000, "198.18.16.77", 80));
  // UDP to the same unknown address leaves no trace: the single packet in the adapter is the reset
  // for the TCP one.
  state_->route_adapter_packet(udp_packet(OWN, 40000, "198.18.16.77", 53));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_TRUE(is_reset(into_adapter_[0]));
  EXPECT_TRUE(started_.empty());
}

TEST_F(PacketStateTest, APortTheRulesDoNotOpenOnTheOtherMachineIsRefusedWithoutALink) {
  // The grant opens only 443 towards the other machine, and the rule is checked before a link is
  // started.
  state_->route_adapter_packet(tcp_packet(OWN, 40000, OTHER, 22));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_TRUE(is_reset(into_adapter_[0]));
  EXPECT_TRUE(started_.empty());
}

TEST_F(PacketStateTest, PacketsWaitForTheLinkUpToSixtyFour) {
  // Six packets more than the queue holds: they are dropped without an answer into the adapter,
  // and the whole run starts the link just once. All 70 are equal, so this doesn't show which ones
  // are kept.
  for (int i = 0; i < 70; ++i) {
    state_->route_adapter_packet(tcp_packet(OWN, 40000, OTHER, 443));
  }
  EXPECT_EQ(started_, std::vector<crypto::EndpointId>{other_});
  EXPECT_EQ(queued(), LINK_QUEUE_PACKETS);
  EXPECT_TRUE(into_adapter_.empty());
}

TEST_F(PacketStateTest, AFailedLinkRefusesWhatWaitedAndNewPacketsForFiveSeconds) {
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  state_->route_adapter_packet(tcp_packet(OWN, 40001, OTHER, 443));
  state_->mark_link_failed(other_);
  // Each waiting packet gets its own ICMP host unreachable (type 3, code 1), the TCP one too,
  // where a refusal by the rules would be a reset.
  ASSERT_EQ(into_adapter_.size(), 2U);
  EXPECT_EQ(icmp_of(into_adapter_[0]), (std::pair{3, 1}));
  EXPECT_EQ(icmp_of(into_adapter_[1]), (std::pair{3, 1}));

  clock_.advance(4s);
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  ASSERT_EQ(into_adapter_.size(), 3U);
  EXPECT_EQ(icmp_of(into_adapter_[2]), (std::pair{3, 1}));
  EXPECT_EQ(started_.size(), 1U);

  // Exactly five seconds after the failure the link may start again: this packet waits in the new
  // queue, and the adapter's count stays at 3.
  clock_.advance(1s);
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  EXPECT_EQ(started_.size(), 2U);
  EXPECT_EQ(queued(), 1U);
  EXPECT_EQ(into_adapter_.size(), 3U);
}

TEST_F(PacketStateTest, ALinkThatCannotStartFailsAtOnce) {
  links_start_ = false;
  // The refusal comes within this same call, and the link stays recorded as failed rather than
  // being forgotten.
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_EQ(icmp_of(into_adapter_[0]), (std::pair{3, 1}));
  const std::optional<LinkState> link = state_->link_state_for_test(other_);
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::holds_alternative<LinkFailed>(*link));
}

TEST_F(PacketStateTest, OnlyRepliesFromTheOtherMachineWithinAConversationReachTheAdapter) {
  // This packet opens the conversation. The other machine is granted only port 80 here, so its
  // answer to port 40000 gets in solely as a reply.
  state_->route_adapter_packet(tcp_packet(OWN, 40000, OTHER, 443));
  // Another source, another port, then the reply.
  state_->deliver_link_packet(other_, tcp_packet("198.18.16.9", 443, OWN, 40000, TCP_SYN_ACK));
  state_->deliver_link_packet(other_, tcp_packet(OTHER, 443, OWN, 40001, TCP_SYN_ACK));
  EXPECT_TRUE(into_adapter_.empty());
  state_->deliver_link_packet(other_, tcp_packet(OTHER, 443, OWN, 40000, TCP_SYN_ACK));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_EQ(into_adapter_[0], tcp_packet(OTHER, 443, OWN, 40000, TCP_SYN_ACK));
}

TEST_F(PacketStateTest, TheSweepKeepsAConnectingLinkAndRemovesAFailedOneWithoutConversations) {
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  clock_.advance(200s);
  state_->sweep_packet_tables(clock_.now());
  EXPECT_TRUE(state_->link_state_for_test(other_));

  // The clock doesn't move between the failure and the next sweep, so a failed link can go before
  // its five seconds of refusal are over.
  state_->mark_link_failed(other_);
  state_->sweep_packet_tables(clock_.now());
  EXPECT_FALSE(state_->link_state_for_test(other_));
}

TEST_F(PacketStateTest, RulesThatLeaveNoPortTowardsTheMachineRemoveItsLink) {
  state_->route_adapter_packet(udp_packet(OWN, 40000, OTHER, 443));
  ASSERT_TRUE(state_->link_state_for_test(other_));
  (void)trust_->set_trust_machines({}, 1);
  // Applies the emptied grants to links that already exist. The packet waiting in the queue is
  // discarded without an ICMP answer, as the count of 1 below shows: that one is the reset.
  state_->revoke_unallowed_peers();
  EXPECT_FALSE(state_->link_state_for_test(other_));
  // And the machine is no destination any more.
  state_->route_adapter_packet(tcp_packet(OWN, 40000, OTHER, 443));
  ASSERT_EQ(into_adapter_.size(), 1U);
  EXPECT_TRUE(is_reset(into_adapter_[0]));
}

} // namespace
} // namespace quorvel::agent

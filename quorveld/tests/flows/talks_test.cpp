#include "quorvel/agent/flows/talks.h"

#include "flows_fixture.h"

#include "quorvel/agent/flows/tcp_flow.h"
#include "quorvel/agent/flows/udp_flow.h"

#include "quorvel/ip/packets/packet_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::agent {
namespace {

using namespace testing;
using proto::AuditEvent;

const SocketAddress OUTSIDE = at("192.0.2.1", 443);

// A TCP segment of the peer with `flags` (0x02 SYN, 0x10 ACK), without options or payload.
base::Bytes tcp_segment(const SocketAddress& from, const SocketAddress& to, std::uint8_t flags) {
  base::Bytes header(20);
  header[0] = static_cast<std::uint8_t>(from.port >> 8);
  header[1] = static_cast<std::uint8_t>(from.port);
  header[2] = static_cast<std::uint8_t>(to.port >> 8);
  header[3] = static_cast<std::uint8_t>(to.port);
  header[7] = 1;
  header[12] = 5 << 4;
  header[13] = flags;
  header[14] = 0xff;
  header[15] = 0xff;
  return ip::build_ip_packet(from.ip, to.ip, ip::PROTOCOL_TCP, header, 16).value();
}

base::Bytes echo_request(const SocketAddress& from, const SocketAddress& to) {
  const base::Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0, 1};
  return ip::build_ip_packet(from.ip, to.ip, ip::PROTOCOL_ICMP, echo, 2).value();
}

class TalksTest : public FlowsTest {
protected:
  void SetUp() override {
    FlowsTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    audit_ = Audit::in_memory(clock_).value();
    shared_ = flows();
  }

  struct Peer {
    crypto::EndpointId id;
    std::shared_ptr<RecordingLink> link;
    std::unique_ptr<Talks> talks;
  };

  Peer peer(crypto::EndpointId id) {
    auto link = std::make_shared<RecordingLink>();
    return {id, link,
            std::make_unique<Talks>(io_.get_executor(),
                                    Talks::Setup{shared_, audit_, id, {PEER.ip}, link})};
  }

  void send(Peer& to, const base::Bytes& packet, bool to_this_machine = false) {
    to.talks->forward_packet(ip::classify_packet(packet).value(), packet, to_this_machine);
  }

  template <class Event> std::vector<Event> audited() const {
    return audit_->with_state([](const Audit::State& state) {
      std::vector<Event> out;
      for (const RecentRecord& entry : state.recent.records) {
        if (const auto* event = std::get_if<Event>(&entry.record.record.event.value)) {
          out.push_back(*event);
        }
      }
      return out;
    });
  }

  std::shared_ptr<Audit> audit_;
  std::shared_ptr<Flows> shared_;
};

TEST_F(TalksTest, PacketsTheRulesDoNotCarryAreAnsweredOrDropped) {
  Peer one = peer(peer_);
  struct Case {
    const char* what;
    base::Bytes packet;
    std::optional<std::pair<int, int>> icmp;
    bool tcp_reset = false;
  };
  const std::vector<Case> cases = {
      {"an echo to a subnet host", echo_request(PEER, LAN_ECHO), std::pair{3, 13}},
      {"a segment of no conversation", tcp_segment(PEER, LAN_ECHO, 0x10), std::nullopt, true},
      {"a port no rule allows", ip::build_udp_packet(PEER, OUTSIDE, bytes_of("x")).value(),
       std::pair{3, 0}},
      {"a source that is not the peer's",
       ip::build_udp_packet(at("100.64.17.6", 1), LAN_ECHO, bytes_of("x")).value(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::size_t before = one.link->sent().size();
    send(one, c.packet);
    const std::vector<base::Bytes> sent = one.link->sent();
    if (!c.icmp && !c.tcp_reset) {
      EXPECT_EQ(sent.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    EXPECT_EQ(icmp_of(sent.back()), c.icmp) << c.what;
    if (c.tcp_reset) {
      EXPECT_EQ(sent.back()[9], ip::PROTOCOL_TCP) << c.what;
      EXPECT_EQ(sent.back()[33] & 0x04, 0x04) << c.what;
    }
  }
  EXPECT_EQ(one.talks->running(), 0u);
  // The refused destination once, however often it is tried.
  send(one, ip::build_udp_packet(PEER, OUTSIDE, bytes_of("again")).value());
  EXPECT_EQ(audited<AuditEvent::SubnetUse>(),
            (std::vector<AuditEvent::SubnetUse>{
                {OUTSIDE, true, proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}}}));
}

TEST_F(TalksTest, AnExitUsersRefusalsAreAuditedOnceIn300Seconds) {
  (void)trust_->set_trust_exit_users({peer_});
  Peer one = peer(peer_);
  const base::Bytes packet = ip::build_udp_packet(PEER, OUTSIDE, bytes_of("x")).value();
  send(one, packet);
  clock_.advance(299s);
  send(one, packet);
  clock_.advance(1s);
  send(one, packet);
  const proto::Outcome refused{proto::Outcome::Refused{"no rule allows it"}};
  EXPECT_EQ(audited<AuditEvent::ExitUse>(),
            (std::vector<AuditEvent::ExitUse>{{refused}, {refused}}));
  EXPECT_EQ(icmp_of(one.link->sent().back()), (std::pair{3, 0}));
}

TEST_F(TalksTest, ASubnetDestinationEndsWithItsCounters300SecondsAfterItsLastUse) {
  Peer one = peer(peer_);
  send(one, ip::build_udp_packet(PEER, LAN_ECHO, bytes_of("ping")).value());
  ASSERT_TRUE(run_until([&] { return one.link->sent().size() == 1; }));
  // A sweep while the conversation runs takes the destination as used then.
  const base::Clock::time_point used = clock_.now();
  one.talks->sweep(used);
  EXPECT_TRUE(audited<AuditEvent::SubnetEnd>().empty());
  clock_.advance(UDP_FLOW_IDLE);
  ASSERT_TRUE(run_until([&] { return one.talks->running() == 0; }));
  one.talks->sweep(used + 299s);
  EXPECT_TRUE(audited<AuditEvent::SubnetEnd>().empty());
  one.talks->sweep(used + 300s);
  EXPECT_EQ(
      audited<AuditEvent::SubnetUse>(),
      (std::vector<AuditEvent::SubnetUse>{{LAN_ECHO, true, proto::Outcome{proto::Outcome::Ok{}}}}));
  EXPECT_EQ(audited<AuditEvent::SubnetEnd>(),
            (std::vector<AuditEvent::SubnetEnd>{{LAN_ECHO, true, 1, 4, 4}}));
}

// When the machine stops carrying, and when a peer's talks go, the conversations that still
// run, well within their idle time, end their tasks: none is left holding its packets.
TEST_F(TalksTest, ConversationsEndWhenTheTalksEndThemOrGo) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "ended");
    Peer one = peer(peer_);
    send(one, ip::build_udp_packet(PEER, LAN_ECHO, bytes_of("ping")).value());
    ASSERT_TRUE(run_until([&] { return one.link->sent().size() == 1; }));
    ASSERT_EQ(one.talks->running(), 1u);
    if (gone) {
      one.talks.reset();
    } else {
      one.talks->end_conversations();
      EXPECT_EQ(one.talks->running(), 0u);
    }
    // The talks (while they are there) and the test hold the link, and nothing else.
    EXPECT_TRUE(run_until([&] { return one.link.use_count() == (gone ? 1 : 2); }));
  }
}

TEST_F(TalksTest, TheMachinesAndEachPeersLimitsOfTcpConversations) {
  std::vector<Peer> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(peer(i == 0 ? peer_ : new_id()));
    allow_lan_for(peers.back().id);
  }
  // The lan drops these, so every conversation stays connecting.
  auto syn = [](std::uint16_t port) {
    return tcp_segment(at("100.64.17.5", port), LAN_SILENT, 0x02);
  };
  for (Peer& each : std::span(peers).first(4)) {
    for (std::uint16_t port = 1; port <= TCP_FLOWS_OF_ONE_PEER; ++port) {
      send(each, syn(port));
    }
    EXPECT_EQ(each.talks->running(), TCP_FLOWS_OF_ONE_PEER);
  }
  send(peers[0], syn(33));
  send(peers[4], syn(1));
  for (Peer* refused : {&peers[0], &peers[4]}) {
    ASSERT_EQ(refused->link->sent().size(), 1u);
    EXPECT_EQ(icmp_of(refused->link->sent()[0]), (std::pair{3, 1}));
  }
  EXPECT_EQ(peers[4].talks->running(), 0u);
  // The silent host: host unreachable after 10 s, and the permits come back.
  clock_.advance(TCP_FLOW_CONNECT_LIMIT);
  ASSERT_TRUE(run_until([&] { return peers[1].link->sent().size() == TCP_FLOWS_OF_ONE_PEER; }));
  EXPECT_EQ(icmp_of(peers[1].link->sent()[0]), (std::pair{3, 1}));
  ASSERT_TRUE(run_until([&] { return peers[1].talks->running() == 0; }));
  send(peers[4], syn(2));
  EXPECT_EQ(peers[4].talks->running(), 1u);
}

TEST_F(TalksTest, The513thConversationThroughTheMachineIsOneTooMany) {
  std::vector<Peer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(peer(i == 0 ? peer_ : new_id()));
    allow_lan_for(peers.back().id);
  }
  for (Peer& each : std::span(peers).first(2)) {
    for (std::uint16_t port = 1; port <= FLOWS_OF_ONE_PEER; ++port) {
      send(each, ip::build_udp_packet(at("100.64.17.5", port), LAN_ECHO, bytes_of("x")).value());
    }
  }
  send(peers[0], ip::build_udp_packet(at("100.64.17.5", 1000), LAN_ECHO, bytes_of("x")).value());
  send(peers[2], ip::build_udp_packet(at("100.64.17.5", 1), LAN_ECHO, bytes_of("x")).value());
  EXPECT_EQ(peers[0].talks->running() + peers[1].talks->running(), FLOWS_AT_ONCE);
  EXPECT_EQ(peers[2].talks->running(), 0u);
  for (Peer* refused : {&peers[0], &peers[2]}) {
    const std::vector<base::Bytes> sent = refused->link->sent();
    EXPECT_EQ(
        std::ranges::count_if(sent, [](const base::Bytes& p) { return icmp_of(p).has_value(); }),
        1);
  }
}

} // namespace
} // namespace quorvel::agent

/*
 * Feeds hand-built IP packets into the Talks of simulated peers and checks the replies on a
 * recording link, the audit records and the number of running conversations. Each peer has its own
 * Talks and link, while all of them share one Flows, one audit and one executor, so a limit
 * reached by some peers can be felt by another. The tests move the clock by hand, pass sweep an
 * explicit time and wait with run_until for replies and endings that come asynchronously.
 */
#include "quorvel/agent/flows/talks.h"

#include "flows_fixture.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/agent/flows/tcp_flow.h"
#include "quorvel/agent/flows/udp_flow.h"

#include "quorvel/ip/packets/packet_flow.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
  // TCP fields are big endian and the vector starts out zeroed, so only the nonzero bytes are set.
  // Port 443, for example, becomes 0x01 0xbb.
  base::Bytes header(20);
  header[0] = static_cast<std::uint8_t>(from.port >> 8);
  header[1] = static_cast<std::uint8_t>(from.port);
  header[2] = static_cast<std::uint8_t>(to.port >> 8);
  header[3] = static_cast<std::uint8_t>(to.port);
  // The low byte of the sequence number, which makes it 1.
  header[7] = 1;
  // The upper four bits hold the header length in 32-bit words: 5 words are the 20 bytes above, so
  // no options follow.
  header[12] = 5 << 4;
  header[13] = flags;
  header[14] = 0xff;
  header[15] = 0xff;
  // 16 is the offset of the checksum within a TCP header; echo_request passes 2, its offset in an
  // ICMP message.
  return ip::build_ip_packet(from.ip, to.ip, ip::PROTOCOL_TCP, header, 16).value();
}

base::Bytes echo_request(const SocketAddress& from, const SocketAddress& to) {
  // Type 8 and code 0 make an echo request; then come a zero checksum, the identifier 0x1234 and
  // the sequence number 1.
  const base::Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0, 1};
  return ip::build_ip_packet(from.ip, to.ip, ip::PROTOCOL_ICMP, echo, 2).value();
}

class TalksTest : public FlowsTest {
protected:
  void SetUp() override {
    FlowsTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be noticed here
    // before the fixture is used any further.
    if (IsSkipped()) {
      return;
    }
    // Every conversation holds a socket of this process while it runs.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The 1024 on top leave room for files that are not conversations, such as the standard
    // streams and the executor's own descriptors.
    const rlim_t needed = FLOWS_AT_ONCE + 1024;
    if (files.rlim_cur < needed) {
      // The soft limit can be raised by an ordinary process, but only up to the hard one. With too
      // low a hard limit, sockets would fail to open before the limits under test are reached, so
      // the test is skipped.
      if (files.rlim_max < needed) {
        GTEST_SKIP() << "this process may not open " << needed << " files";
      }
      files.rlim_cur = needed;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    audit_ = Audit::in_memory(clock_).value();
    shared_ = flows();
  }

  // The link is held both here and by the talks, so a test can still read what was sent, and count
  // the remaining owners, after resetting `talks`.
  struct Peer {
    crypto::EndpointId id;
    std::shared_ptr<RecordingLink> link;
    std::unique_ptr<Talks> talks;
  };

  // Every peer gets the same source address, PEER.ip, and differs by its id and link alone. The
  // local `link` is gone on return, which leaves two long-lived owners: the Peer and its Talks.
  Peer peer(crypto::EndpointId id) {
    auto link = std::make_shared<RecordingLink>();
    return {id, link,
            std::make_unique<Talks>(io_.get_executor(),
                                    Talks::Setup{shared_, audit_, id, {PEER.ip}, link})};
  }

  // The packet must be one that classify_packet accepts, since value() is taken without a check;
  // the refusals under test come later, in forward_packet.
  void send(Peer& to, const base::Bytes& packet, bool to_this_machine = false) {
    to.talks->forward_packet(ip::classify_packet(packet).value(), packet, to_this_machine);
  }

  // Copies the events of one type out of the recent records, in their stored order. They are
  // copied because the state is only at hand inside the callback.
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
    // The ICMP type and code expected in reply. Without it and without tcp_reset, the packet must
    // be dropped in silence.
    std::optional<std::pair<int, int>> icmp;
    bool tcp_reset = false;
  };
  const std::vector<Case> cases = {
      {"an echo to a subnet host", echo_request(PEER, LAN_ECHO), std::pair{3, 13}},
      {"a segment of no conversation", tcp_segment(PEER, LAN_ECHO, 0x10), std::nullopt, true},
      {"a port no rule allows", ip::build_udp_packet(PEER, OUTSIDE, base::to_bytes("x")).value(),
       std::pair{3, 0}},
      {"a source that is not the peer's",
       ip::build_udp_packet(at("100.64.17.6", 1), LAN_ECHO, base::to_bytes("x")).value(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The link keeps everything sent during the test, so each case looks only at what it adds.
    const std::size_t before = one.link->sent().size();
    send(one, c.packet);
    const std::vector<base::Bytes> sent = one.link->sent();
    if (!c.icmp && !c.tcp_reset) {
      EXPECT_EQ(sent.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    // For the reset case this also checks that the reply is no ICMP message, as both sides are
    // then empty.
    EXPECT_EQ(icmp_of(sent.back()), c.icmp) << c.what;
    if (c.tcp_reset) {
      EXPECT_EQ(sent.back()[9], ip::PROTOCOL_TCP) << c.what;
      // Byte 33 is the flags byte of the TCP header, 13 bytes after a 20-byte IPv4 header, and
      // 0x04 is RST. Byte 9 above is the protocol field of the IPv4 header.
      EXPECT_EQ(sent.back()[33] & 0x04, 0x04) << c.what;
    }
  }
  EXPECT_EQ(one.talks->running(), 0u);
  // The refused destination once, however often it is tried.
  send(one, ip::build_udp_packet(PEER, OUTSIDE, base::to_bytes("again")).value());
  // The list is compared whole, so it also shows that the echo, the stray segment and the foreign
  // source leave no SubnetUse record.
  EXPECT_EQ(audited<AuditEvent::SubnetUse>(),
            (std::vector<AuditEvent::SubnetUse>{
                {OUTSIDE, true, proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}}}));
}

// Being an exit user changes the kind of record: the same refused destination now yields ExitUse
// instead of SubnetUse. Three packets at 0, 299 and 300 seconds give two records, because the one
// at 299 still falls within the first one's period.
TEST_F(TalksTest, AnExitUsersRefusalsAreAuditedOnceIn300Seconds) {
  (void)trust_->set_trust_exit_users({peer_});
  Peer one = peer(peer_);
  const base::Bytes packet = ip::build_udp_packet(PEER, OUTSIDE, base::to_bytes("x")).value();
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
  send(one, ip::build_udp_packet(PEER, LAN_ECHO, base::to_bytes("ping")).value());
  ASSERT_TRUE(run_until([&] { return one.link->sent().size() == 1; }));
  // A sweep while the conversation runs takes the destination as used then.
  const base::Clock::time_point used = clock_.now();
  one.talks->sweep(used);
  EXPECT_TRUE(audited<AuditEvent::SubnetEnd>().empty());
  clock_.advance(UDP_FLOW_IDLE);
  ASSERT_TRUE(run_until([&] { return one.talks->running() == 0; }));
  // The 300 seconds count from the sweep at `used`, not from the end of the conversation. At 299
  // the destination is kept although nothing runs any more; one second later it ends.
  one.talks->sweep(used + 299s);
  EXPECT_TRUE(audited<AuditEvent::SubnetEnd>().empty());
  one.talks->sweep(used + 300s);
  EXPECT_EQ(
      audited<AuditEvent::SubnetUse>(),
      (std::vector<AuditEvent::SubnetUse>{{LAN_ECHO, true, proto::Outcome{proto::Outcome::Ok{}}}}));
  // The two fours are the bytes of "ping", sent out once and echoed back once.
  EXPECT_EQ(audited<AuditEvent::SubnetEnd>(),
            (std::vector<AuditEvent::SubnetEnd>{{LAN_ECHO, true, 1, 4, 4}}));
}

// When the machine stops carrying, and when a peer's talks go, the conversations that still
// run, well within their idle time, end their tasks: none is left holding its packets.
TEST_F(TalksTest, ConversationsEndWhenTheTalksEndThemOrGo) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "ended");
    Peer one = peer(peer_);
    send(one, ip::build_udp_packet(PEER, LAN_ECHO, base::to_bytes("ping")).value());
    // The echoed reply proves that the conversation's task is really at work before it is ended.
    ASSERT_TRUE(run_until([&] { return one.link->sent().size() == 1; }));
    ASSERT_EQ(one.talks->running(), 1u);
    if (gone) {
      one.talks.reset();
    } else {
      one.talks->end_conversations();
      // The count drops at once, but the tasks let go of the link only when they get to run, hence
      // the run_until below.
      EXPECT_EQ(one.talks->running(), 0u);
    }
    // The talks (while they are there) and the test hold the link, and nothing else.
    EXPECT_TRUE(run_until([&] { return one.link.use_count() == (gone ? 1 : 2); }));
  }
}

// A browsing computer holds a thousand connections at once and opens a conversation for
// nearly every name it looks up; the next one beyond its limits is answered host unreachable,
// and the machine says so once a minute, with the conversations it refused meanwhile.
TEST_F(TalksTest, AComputerHolds1024TcpConnectionsAnd4096ConversationsAndIsToldOnceAMinute) {
  transport::testing::CapturedLog log("error,quorveld::packets=warn");
  Peer one = peer(peer_);
  // The lan drops these, so every conversation stays open.
  for (std::uint16_t port = 1; port <= 1024; ++port) {
    send(one, tcp_segment(at("100.64.17.5", port), LAN_SILENT, 0x02));
  }
  EXPECT_EQ(one.talks->running(), 1024u);
  EXPECT_TRUE(one.link->sent().empty());
  // Only 1024 of the 4096 conversations are in use here, so it is the TCP limit that refuses this
  // one. It takes no place: the 3072 datagrams that follow all fit and bring the count to exactly
  // 4096.
  send(one, tcp_segment(at("100.64.17.5", 1025), LAN_SILENT, 0x02));
  for (std::uint16_t port = 1; port <= 4096 - 1024; ++port) {
    send(one,
         ip::build_udp_packet(at("100.64.17.5", port), LAN_SILENT, base::to_bytes("?")).value());
  }
  EXPECT_EQ(one.talks->running(), 4096u);
  send(one, ip::build_udp_packet(at("100.64.17.5", 5000), LAN_SILENT, base::to_bytes("?")).value());
  send(one, ip::build_udp_packet(at("100.64.17.5", 5001), LAN_SILENT, base::to_bytes("?")).value());
  const std::vector<base::Bytes> sent = one.link->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const base::Bytes& refusal : sent) {
    EXPECT_EQ(icmp_of(refusal), (std::pair{3, 1}));
  }
  const std::string_view told = "private network: too many conversations through this machine";
  ASSERT_EQ(log.lines_with(told).size(), 1u);
  // The first refusal is logged immediately and counts itself; later ones are gathered until a
  // minute has passed.
  EXPECT_NE(log.lines_with(told)[0].find(" refused=1"), std::string::npos);
  // The two refused after it are told once their minute is over.
  clock_.advance(59s);
  one.talks->sweep(clock_.now());
  EXPECT_EQ(log.lines_with(told).size(), 1u);
  clock_.advance(1s);
  one.talks->sweep(clock_.now());
  ASSERT_EQ(log.lines_with(told).size(), 2u);
  EXPECT_NE(log.lines_with(told)[1].find(" refused=2"), std::string::npos);
  // Another minute without refusals adds no line.
  one.talks->sweep(clock_.now() + 1min);
  EXPECT_EQ(log.lines_with(told).size(), 2u);
}

TEST_F(TalksTest, TheMachinesAndEachPeersLimitsOfTcpConversations) {
  // Enough peers at their own limit fill the machine's; one more peer is one too many.
  const std::size_t filling = TCP_FLOWS_AT_ONCE / TCP_FLOWS_OF_ONE_PEER;
  std::vector<Peer> peers;
  // `<=` makes one peer more than needed to fill the machine. It stays idle at first, so that only
  // the shared limit can refuse it.
  for (std::size_t i = 0; i <= filling; ++i) {
    peers.push_back(peer(i == 0 ? peer_ : new_id()));
    allow_lan_for(peers.back().id);
  }
  // The lan drops these, so every conversation stays connecting.
  auto syn = [](std::size_t port) {
    return tcp_segment(at("100.64.17.5", static_cast<std::uint16_t>(port)), LAN_SILENT, 0x02);
  };
  for (Peer& each : std::span(peers).first(filling)) {
    for (std::size_t port = 1; port <= TCP_FLOWS_OF_ONE_PEER; ++port) {
      send(each, syn(port));
    }
    EXPECT_EQ(each.talks->running(), TCP_FLOWS_OF_ONE_PEER);
  }
  // The first peer is beyond its own limit; the last has no conversation yet and meets only the
  // machine's.
  send(peers[0], syn(TCP_FLOWS_OF_ONE_PEER + 1));
  send(peers[filling], syn(1));
  for (Peer* refused : {&peers[0], &peers[filling]}) {
    ASSERT_EQ(refused->link->sent().size(), 1u);
    EXPECT_EQ(icmp_of(refused->link->sent()[0]), (std::pair{3, 1}));
  }
  EXPECT_EQ(peers[filling].talks->running(), 0u);
  // The silent host: host unreachable after 10 s, and the permits come back.
  clock_.advance(TCP_FLOW_CONNECT_LIMIT);
  // Each connection given up sends its own ICMP message, so the link fills up to the peer's whole
  // limit.
  ASSERT_TRUE(run_until([&] { return peers[1].link->sent().size() == TCP_FLOWS_OF_ONE_PEER; }));
  EXPECT_EQ(icmp_of(peers[1].link->sent()[0]), (std::pair{3, 1}));
  ASSERT_TRUE(run_until([&] { return peers[1].talks->running() == 0; }));
  // The peer refused before gets through now, which shows that ended conversations give back their
  // share of the machine's limit.
  send(peers[filling], syn(2));
  EXPECT_EQ(peers[filling].talks->running(), 1u);
}

// The same pattern as for TCP, but with datagrams, which count against the limits for
// conversations of every kind.
TEST_F(TalksTest, OneConversationBeyondTheMachinesAllIsOneTooMany) {
  const std::size_t filling = FLOWS_AT_ONCE / FLOWS_OF_ONE_PEER;
  std::vector<Peer> peers;
  for (std::size_t i = 0; i <= filling; ++i) {
    peers.push_back(peer(i == 0 ? peer_ : new_id()));
    allow_lan_for(peers.back().id);
  }
  auto datagram = [](std::size_t port) {
    return ip::build_udp_packet(at("100.64.17.5", static_cast<std::uint16_t>(port)), LAN_SILENT,
                                base::to_bytes("x"))
        .value();
  };
  for (Peer& each : std::span(peers).first(filling)) {
    for (std::size_t port = 1; port <= FLOWS_OF_ONE_PEER; ++port) {
      send(each, datagram(port));
    }
  }
  send(peers[0], datagram(FLOWS_OF_ONE_PEER + 1));
  send(peers[filling], datagram(1));
  std::size_t running = 0;
  for (Peer& each : std::span(peers).first(filling)) {
    running += each.talks->running();
  }
  EXPECT_EQ(running, FLOWS_AT_ONCE);
  EXPECT_EQ(peers[filling].talks->running(), 0u);
  for (Peer* refused : {&peers[0], &peers[filling]}) {
    const std::vector<base::Bytes> sent = refused->link->sent();
    // Exactly one ICMP message each: every datagram within the limits was taken without a refusal.
    EXPECT_EQ(
        std::ranges::count_if(sent, [](const base::Bytes& p) { return icmp_of(p).has_value(); }),
        1);
  }
}

} // namespace
} // namespace quorvel::agent

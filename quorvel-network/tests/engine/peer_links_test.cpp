// Peer links: queueing while a link is made, settling after failures, reconnects, and the
// packets that come back from peers.

#include "engine_fixture.h"

#include "quorvel/network/engine/datagram_joiner.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include <gtest/gtest.h>

namespace quorvel::network {
namespace {

using namespace ip::testing;
using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::FakeConnector;

// Takes the link to one peer through its states, connecting, up, settling and down, with a fake
// connector and a clock moved by hand. Packets routed from the adapter ask for a link, wait in its
// queue and leave on the fake connection; receive and end play the peer's side, and to_adapter
// gives what came back to the device since it was last called. A test sets the connector's plan
// before it routes a packet, and calls settle after it moves the clock or feeds the connection, so
// that pending work has run before the state is read. The later fixture adds subnets carried by
// two machines, to test marks for destinations a machine cannot reach.
struct PeerLinks : EngineFixture, ::testing::Test {
  base::Bytes syn(std::uint16_t port = 4000) { return tcp_packet(ME, port, A_V4, 22); }
  // A reply from A that answers the conversation `port` opened.
  base::Bytes reply(std::uint16_t port = 4000, std::uint8_t flags = 0x12) {
    // The default flags 0x12 are SYN and ACK together, the answer a listening machine gives to a
    // SYN.
    return tcp_packet(A_V4, 22, ME, port, flags);
  }
  base::Bytes whole(const base::Bytes& packet) {
    // The leading byte is the datagram's kind, and 0 means that a whole packet follows.
    base::Bytes datagram{0};
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
  }
};

TEST_F(PeerLinks, PacketsWaitForTheLinkAndGoOutInOrder) {
  connector->plans[a] = FakeConnector::Plan::Hang;
  for (std::uint16_t i = 0; i < 70; ++i) {
    // All 70 packets are handed over before the loop runs, so they must share one attempt to
    // connect. The queue then keeps the earliest, which the ports counted up from 5000 check
    // below.
    route_adapter_packet(engine, syn(static_cast<std::uint16_t>(5000 + i)));
  }
  settle();
  EXPECT_EQ(connector->asked.size(), 1u);
  ASSERT_EQ(std::get<LinkConnecting>(entry(a).state).queue.size(), CONNECTING_QUEUE_PACKETS);
  EXPECT_TRUE(connector->offered.empty());

  // The hanging attempt never reports a link, so the event is made by hand with a connection the
  // test can inspect.
  auto connection = std::make_shared<testing::FakeConnection>(io.get_executor());
  handle_engine_event(engine, EngineEvent{EngineEvent::Connected{connection, a}});
  // The new link is the moment to compare the signed rules with the peer.
  EXPECT_EQ(connector->offered, std::vector<crypto::EndpointId>{a});
  ASSERT_EQ(connection->sent.size(), CONNECTING_QUEUE_PACKETS);
  for (std::size_t i = 0; i < connection->sent.size(); ++i) {
    EXPECT_EQ(connection->sent[i], whole(syn(static_cast<std::uint16_t>(5000 + i))));
  }
  EXPECT_EQ(entry(a).tries, 0u);
}

TEST_F(PeerLinks, AFailedOrSilentAttemptSettlesWithUnreachable) {
  connector->plans[a] = FakeConnector::Plan::Hang;
  route(syn(4000));
  route(syn(4001));
  // A hanging attempt fails only by time: at CONNECT_LIMIT it is given up and its queue is
  // answered.
  clock.advance(CONNECT_LIMIT);
  settle();
  ASSERT_TRUE(std::holds_alternative<LinkSettling>(entry(a).state));
  // Both queued packets are answered as unreachable; TCP gets an ICMP here, not a reset.
  const std::vector<base::Bytes> answers = to_adapter();
  ASSERT_EQ(answers.size(), 2u);
  // The IPv4 header takes 20 bytes, so byte 20 is the ICMP type and byte 21 its code: 3 and 1 are
  // host unreachable.
  EXPECT_EQ(answers[0][20], 3);
  EXPECT_EQ(answers[0][21], 1);
  EXPECT_EQ(entry(a).retry_after, clock.now() + 30s);

  // One second into settling a packet is answered at once and starts no attempt, so the count of
  // attempts stays at one.
  clock.advance(1s);
  route(syn(4002));
  EXPECT_EQ(to_adapter().size(), 1u);
  EXPECT_EQ(connector->asked.size(), 1u);

  // Three seconds after the failure settling is over and a packet starts a new attempt, although
  // retry_after still lies 27 seconds ahead. That time marks the peer as backing off; it does not
  // hold back the device's own packets.
  clock.advance(2s);
  route(syn(4003));
  EXPECT_EQ(connector->asked.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LinkConnecting>(entry(a).state));
}

TEST_F(PeerLinks, RepeatedFailuresPushTheRetryFurtherAndASuccessResetsIt) {
  connector->plans[a] = FakeConnector::Plan::Fail;
  std::vector<std::chrono::seconds> pauses;
  for (int i = 0; i < 6; ++i) {
    route(syn(static_cast<std::uint16_t>(4000 + i)));
    // The pause is measured right after the failure, before the clock moves. It doubles from 30 s,
    // and the fifth, which would be 480 s, is held at 300 s.
    pauses.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(entry(a).retry_after - clock.now()));
    // Only the settle time passes, not the whole pause, which is enough for the next packet to
    // cause another failure.
    clock.advance(SETTLE_TIME);
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 300s, 300s}));
  connector->plans[a] = FakeConnector::Plan::Connect;
  route(syn(4100));
  EXPECT_TRUE(std::holds_alternative<LinkUp>(entry(a).state));
  EXPECT_EQ(entry(a).tries, 0u);
}

TEST_F(PeerLinks, APeerThatClosesWithNoRuleIsRefusedAndNotReconnected) {
  route(syn());
  // The link is taken from the state before the event, because the event has to name the
  // connection that closed.
  auto link = std::get<LinkUp>(entry(a).state).link;
  handle_engine_event(engine, EngineEvent{EngineEvent::Disconnected{
                                  LinkEnd{NO_RULE_CLOSE_CODE, "no rule"}, link, a}});
  settle();
  ASSERT_TRUE(std::holds_alternative<LinkSettling>(entry(a).state));
  // A refusal pushes the retry to 60 s at once, where a first failed attempt gives 30 s, though
  // both count as one try.
  EXPECT_EQ(entry(a).retry_after, clock.now() + 60s);
  EXPECT_EQ(entry(a).tries, 1u);
  route(syn(4001));
  const std::vector<base::Bytes> answers = to_adapter();
  ASSERT_EQ(answers.size(), 1u);
  // Byte 13 of the TCP header, after 20 bytes of IPv4, holds the flags, and 0x04 is RST. A refused
  // peer thus resets the connection, while an unreachable one gets an ICMP error.
  EXPECT_NE(answers[0][20 + 13] & 0x04, 0) << "a TCP reset";
  EXPECT_EQ(clock.pending_waits(), 0u) << "no reconnect timer";
}

TEST_F(PeerLinks, ALostLinkReconnectsWithBackOffOnlyWhileALongConversationIsInUse) {
  route(syn());
  auto connection = connector->made.at(a);
  // This answer makes the conversation count as answered, and without it the loss of the link
  // below would start no timer.
  connection->receive(whole(reply()));
  settle();
  ASSERT_EQ(to_adapter().size(), 1u) << "the answer reached the adapter";

  // Each drop of a link that carried nothing back waits longer: 0.5, 1, 2, 4, 8, 8 s.
  connector->plans[a] = FakeConnector::Plan::Fail;
  std::vector<std::chrono::milliseconds> waits;
  connection->end(LinkEnd{std::nullopt, "timed out"});
  settle();
  for (int i = 0; i < 6; ++i) {
    const std::size_t asked = connector->asked.size();
    std::chrono::milliseconds waited{0};
    // The clock moves in steps of 100 ms until a new attempt is asked for, so each wait is exact
    // to one step. The 20 s bound ends the loop with a failed expectation if no attempt comes.
    while (connector->asked.size() == asked && waited < 20s) {
      clock.advance(100ms);
      waited += 100ms;
      settle();
    }
    waits.push_back(waited);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 8s}));

  // Without an answered TCP conversation nothing reconnects by itself.
  engine.peers.clear();
  connector->plans[a] = FakeConnector::Plan::Connect;
  route(syn(4500));
  const std::size_t asked = connector->asked.size();
  connector->made.at(a)->end(LinkEnd{std::nullopt, "timed out"});
  settle();
  // Thirty seconds is well past the longest wait of 8 s, so a reconnect that had been planned
  // would have shown by now.
  clock.advance(30s);
  settle();
  EXPECT_EQ(connector->asked.size(), asked);
  EXPECT_TRUE(std::holds_alternative<LinkDown>(entry(a).state));
}

// An answered TCP conversation brings a lost link back only while it was used less than a day
// before, both when the link is lost and when the reconnect falls due half a second later.
TEST_F(PeerLinks, ALostLinkComesBackForAConversationUsedWithinADay) {
  // The attempts include the first link. At 86,399 s the link is lost and the timer falls due at
  // 86,399.5 s, both under a day, so there are two. At 86,399.5 s the timer falls due at exactly
  // 86,400 s, which is too late, and at 86,400 s the loss itself is.
  const struct {
    std::chrono::milliseconds silence;
    std::size_t attempts;
  } cases[] = {{86'399s, 2}, {86'399'500ms, 1}, {86'400s, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence.count());
    // Clearing the peers and the list of attempts gives each case a new link, a new conversation
    // and a count from zero.
    engine.peers.clear();
    connector->asked.clear();
    route(syn());
    auto connection = connector->made.at(a);
    connection->receive(whole(reply()));
    settle();
    ASSERT_EQ(to_adapter().size(), 1u);
    clock.advance(c.silence);
    connection->end(LinkEnd{std::nullopt, "timed out"});
    settle();
    clock.advance(500ms);
    settle();
    EXPECT_EQ(connector->asked.size(), c.attempts);
  }
}

TEST_F(PeerLinks, PacketsFromAPeerComeInOnlyAsAnswers) {
  // These two packets open the only conversations that an incoming packet may answer: TCP from
  // port 4000 and UDP from port 4001.
  route(syn(4000));
  route(udp_packet(ME, 4001, A_V4, 53));
  auto connection = connector->made.at(a);
  const struct {
    const char* name;
    base::Bytes datagram;
    std::size_t delivered;
  } cases[] = {
      {"an answer", whole(reply(4000)), 1},
      {"a peer opening a conversation here", whole(tcp_packet(A_V4, 22, ME, 4999, 0x02)), 0},
      {"to an address that is not this device's", whole(tcp_packet(A_V4, 22, B_V4, 4000, 0x12)), 0},
      {"a datagram of an unknown kind",
       [&] {
         base::Bytes d = whole(reply(4000));
         d[0] = 7;
         return d;
       }(),
       0},
      {"a whole packet over 1280 bytes",
       [&] {
         // One byte of kind and 1281 bytes of packet make 1282, the smallest datagram over the
         // limit.
         base::Bytes d(1282, 0);
         return d;
       }(),
       0},
      {"an unparseable packet", base::Bytes{0, 0x45, 0}, 0},
      {"an answer after all that", whole(reply(4000)), 1},
  };
  // The cases share one link and run in order, so the last one shows that the dropped datagrams
  // ended neither the link nor the conversation.
  for (const auto& c : cases) {
    connection->receive(c.datagram);
    settle();
    EXPECT_EQ(to_adapter().size(), c.delivered) << c.name;
  }
  // An answer to a conversation gone idle is dropped.
  clock.advance(181s);
  connection->receive(whole(udp_packet(A_V4, 53, ME, 4001)));
  settle();
  EXPECT_TRUE(to_adapter().empty());
}

TEST_F(PeerLinks, SplitPacketsTravelAsTwoHalves) {
  route(syn());
  auto connection = connector->made.at(a);
  connection->sent.clear();
  connection->largest = 1200;
  base::Bytes big = udp_packet(ME, 4100, A_V4, 53);
  big = ipv4_packet(17, ME, A_V4, [&] {
    base::Bytes d = udp_datagram(4100, 53);
    d.resize(1260, 0xab);
    // The UDP length field must match the grown datagram: 1260 is 0x04ec, so the bytes become 0x04
    // and 0xec. With the 20-byte IPv4 header the packet has 1280 bytes, which cannot fit in a
    // datagram of 1200.
    d[4] = static_cast<std::uint8_t>(d.size() >> 8);
    d[5] = static_cast<std::uint8_t>(d.size());
    return d;
  }());
  ASSERT_EQ(big.size(), 1280u);
  route(big);
  ASSERT_EQ(connection->sent.size(), 2u);
  // Each half carries 640 bytes of the packet behind 3 bytes of its own: the kind and a two-byte
  // number that both halves share, by which the receiver pairs them.
  EXPECT_EQ(connection->sent[0].size(), 643u);
  EXPECT_EQ(connection->sent[1].size(), 643u);
  EXPECT_EQ(connection->sent[0][1], connection->sent[1][1]);
  EXPECT_EQ(connection->sent[0][2], connection->sent[1][2]);

  // Too large even in halves: nothing goes.
  connection->sent.clear();
  // A half needs 643 bytes, so at 600 neither fits. Sending one alone would be useless, so the
  // packet is dropped as a whole.
  connection->largest = 600;
  route(big);
  EXPECT_TRUE(connection->sent.empty());
}

TEST_F(PeerLinks, APassesPacketsLeaveAsRunsAtItsEndInOrderWithHalvesInTheirPlaces) {
  route(syn());
  auto connection = connector->made.at(a);
  connection->sent.clear();
  connection->largest = 1200;
  base::Bytes big = ipv4_packet(17, ME, A_V4, [&] {
    base::Bytes d = udp_datagram(4100, 53);
    d.resize(1260, 0xab);
    d[4] = static_cast<std::uint8_t>(d.size() >> 8);
    d[5] = static_cast<std::uint8_t>(d.size());
    return d;
  }());
  const std::vector<base::Bytes> packets{syn(4001), syn(4002), big, syn(4003)};
  {
    // The pass lasts as long as this object, and leaving the block sends what was gathered. The
    // order of packets must hold across the split one, so it closes the run before it and
    // syn(4003) starts another.
    const LinkRuns::Pass pass(engine.link_runs);
    for (const base::Bytes& packet : packets) {
      route_adapter_packet(engine, packet);
    }
    EXPECT_TRUE(connection->sent.empty()) << "sent before the pass ended";
  }
  // The two before the split packet as one run, its halves, the last as a run of its own.
  EXPECT_EQ(connection->runs, (std::vector<std::size_t>{2, 1}));
  ASSERT_EQ(connection->sent.size(), 5u);
  EXPECT_EQ(connection->sent[0], whole(packets[0]));
  EXPECT_EQ(connection->sent[1], whole(packets[1]));
  EXPECT_EQ(connection->sent[2][0], static_cast<std::uint8_t>(ip::DatagramPieceKind::FirstHalf));
  EXPECT_EQ(connection->sent[3][0], static_cast<std::uint8_t>(ip::DatagramPieceKind::SecondHalf));
  EXPECT_EQ(connection->sent[4], whole(packets[3]));

  // After the pass a packet goes at once again.
  connection->sent.clear();
  route(syn(4004));
  ASSERT_EQ(connection->sent.size(), 1u);
  EXPECT_EQ(connection->sent[0], whole(syn(4004)));
}

TEST(DatagramJoiner, JoinsHalvesAndKeepsAtMostSixteenWaiting) {
  const base::Bytes packet = udp_packet("100.96.16.2", 53, "100.96.16.1", 4000);
  std::uint16_t counter = 0;
  // The limit is the packet's own size. The kind byte makes a whole datagram one byte longer than
  // that, which forces the split.
  ip::PacketDatagrams halves = ip::split_into_datagrams(counter, packet, packet.size());
  ASSERT_EQ(halves.size(), 2u);

  DatagramJoiner joiner;
  EXPECT_FALSE(joiner.take(halves[1]));
  const std::optional<base::ByteView> joined = joiner.take(halves[0]);
  ASSERT_TRUE(joined) << "second half first";
  EXPECT_EQ(base::Bytes(joined->begin(), joined->end()), packet);

  // Sixteen other halves wait; a seventeenth pushes out the oldest, which then finds no pair.
  EXPECT_FALSE(joiner.take(halves[0]));
  for (std::uint16_t i = 0; i < MAX_WAITING_HALVES; ++i) {
    base::Bytes lonely = halves[0];
    // Bytes 1 and 2 are the number of the pair. Values from 0x8000 up cannot meet the number of
    // the real halves, whose counter started at 0.
    lonely[1] = 0x80;
    lonely[2] = static_cast<std::uint8_t>(i);
    EXPECT_FALSE(joiner.take(lonely));
  }
  EXPECT_EQ(joiner.waiting(), MAX_WAITING_HALVES);
  // The first half waited before the sixteen others and was the one pushed out, so its second half
  // finds nothing to join.
  EXPECT_FALSE(joiner.take(halves[1]));
  EXPECT_FALSE(joiner.take(base::Bytes{9, 1, 2, 3}));
}

struct UnreachableMarks : PeerLinks {
  // A is a machine of two that carry 192.168.50.0/24; the flow goes to A and is watched.
  UnreachableMarks() {
    // Both subnets have two carriers, so there is another machine to turn to when A reports that
    // it has no route.
    engine.rules.routes = {SubnetRoute{proto::Subnet{address("192.168.50.0"), 24}, {a, b}},
                           SubnetRoute{proto::Subnet{address("fd00:50::"), 64}, {a, b}}};
    engine.rules.subnet_ports = {
        SubnetPortRule{proto::Subnet{address("192.168.50.0"), 24}, {{1, 65535}}},
        SubnetPortRule{proto::Subnet{address("fd00:50::"), 64}, {{1, 65535}}}};
  }
  bool marked(const char* destination) {
    // It takes the mutex itself, so a test that already holds it reads the map directly instead of
    // calling this.
    std::lock_guard lock(entry(a).flows->mu);
    return entry(a).flows->unreachable.contains(address(destination));
  }
  static std::string quoted_destination(const base::Bytes& quoted) {
    // Bytes 16 to 19 of an IPv4 header are the destination address.
    return base::IpAddress(base::Ipv4Address{{quoted[16], quoted[17], quoted[18], quoted[19]}})
        .to_string();
  }
  base::Bytes network_unreachable(const base::Bytes& quoted, std::uint8_t code = 0) {
    // The library lets in only errors from where the quoted packet went.
    base::Bytes error = unreachable_packet(quoted_destination(quoted), ME, quoted);
    // Byte 21 is the ICMP code after a 20-byte IPv4 header: 0 is network unreachable, 1 host
    // unreachable.
    error[21] = code;
    return whole(error);
  }
};

TEST_F(UnreachableMarks, ANetworkUnreachableForAWatchedFlowMarksItsDestination) {
  const base::Bytes query = udp_packet(ME, 4000, "192.168.50.5", 53);
  route(query);
  auto connection = connector->made.at(a);

  // Host unreachable comes first because it leaves the flow in place. Network unreachable makes
  // the engine forget the flow, so in the other order the second error would not be delivered.
  connection->receive(network_unreachable(query, 1));
  settle();
  EXPECT_EQ(to_adapter().size(), 1u) << "a host unreachable is delivered";
  EXPECT_FALSE(marked("192.168.50.5"));

  connection->receive(network_unreachable(query));
  settle();
  EXPECT_EQ(to_adapter().size(), 1u);
  EXPECT_TRUE(marked("192.168.50.5"));
  // The flow is forgotten: a second error finds nothing to answer.
  connection->receive(network_unreachable(query));
  settle();
  EXPECT_TRUE(to_adapter().empty());
}

TEST_F(UnreachableMarks, AnIcmpv6NoRouteMarksItsDestinationAndAnAddressUnreachableDoesNot) {
  const std::string me6 = v6_of(me);
  const base::Bytes query = udp_packet(me6, 4000, "fd00:50::5", 53);
  route(query);
  auto connection = connector->made.at(a);
  // Address unreachable, code 3, is tried before no route, code 0, so that the flow is still there
  // for the error that marks it.
  for (const std::uint8_t code : {std::uint8_t{3}, std::uint8_t{0}}) {
    base::Bytes error = unreachable_packet("fd00:50::5", me6, query);
    // The IPv6 header takes 40 bytes, so the ICMPv6 code is byte 41.
    error[41] = code;
    connection->receive(whole(error));
    settle();
    EXPECT_EQ(to_adapter().size(), 1u) << "the error is delivered";
    EXPECT_EQ(marked("fd00:50::5"), code == 0) << int{code};
  }
}

TEST_F(UnreachableMarks, AnAnsweredTcpFlowIsNotMarked) {
  const base::Bytes open = tcp_packet(ME, 4000, "192.168.50.5", 80);
  route(open);
  auto connection = connector->made.at(a);
  connection->receive(whole(tcp_packet("192.168.50.5", 80, ME, 4000, 0x12)));
  settle();
  connection->receive(network_unreachable(open));
  settle();
  // Both the answer and the error reach the adapter. The error is delivered as usual, but a flow
  // that was answered has shown that A can reach the destination, so no mark is made.
  EXPECT_EQ(to_adapter().size(), 2u);
  EXPECT_FALSE(marked("192.168.50.5"));
}

TEST_F(UnreachableMarks, AThousandMarksTakeNoNewDestinationButRenewTheirOwn) {
  const base::Bytes query = udp_packet(ME, 4000, "192.168.50.5", 53);
  route(query);
  const base::Bytes other = udp_packet(ME, 4001, "192.168.50.6", 53);
  route(other);
  {
    // The lock is held for this block only, so it is free again when the engine handles the
    // errors.
    std::lock_guard lock(entry(a).flows->mu);
    for (std::uint32_t i = 0; i < MAX_UNREACHABLE_MARKS - 1; ++i) {
      base::Ipv4Address filler{{10, static_cast<std::uint8_t>(i >> 16),
                                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
      entry(a).flows->unreachable[filler] = clock.now();
    }
    entry(a).flows->unreachable[address("192.168.50.5")] = clock.now();
  }
  auto connection = connector->made.at(a);
  connection->receive(network_unreachable(other));
  connection->receive(network_unreachable(query));
  settle();
  std::lock_guard lock(entry(a).flows->mu);
  EXPECT_FALSE(entry(a).flows->unreachable.contains(address("192.168.50.6")));
  // A mark holds the time it ends. The clock has not moved since the mark was set to now, so now
  // plus 60 s shows that a full map still renews an existing mark.
  EXPECT_EQ(entry(a).flows->unreachable.at(address("192.168.50.5")), clock.now() + 60s);
}

} // namespace
} // namespace quorvel::network

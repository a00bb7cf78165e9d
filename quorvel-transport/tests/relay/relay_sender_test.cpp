#include "relay/relay_sender.h"

#include "quorvel/crypto/random.h"

#include <gtest/gtest.h>

#include <set>

// Relay ways without a relay: the stand-in addresses that tell peers apart, and what a relay
// sender does with packets before and after its session.
namespace quorvel::transport::detail {
namespace {

EndpointId random_id() {
  EndpointId::Array bytes{};
  crypto::random_bytes(bytes);
  return EndpointId(bytes);
}

TEST(StandInAddresses, EachPeerHasOneOfItsOwnThatLeadsBackToIt) {
  StandInAddresses stand_ins;
  std::vector<EndpointId> peers;
  std::set<base::SocketAddress> seen;
  for (int i = 0; i < 300; ++i) {
    peers.push_back(random_id());
    base::SocketAddress address = stand_ins.address_of(peers.back());
    // Unique-local IPv6, so that no address of a real peer is taken for one.
    ASSERT_TRUE(address.ip.is_v6());
    EXPECT_EQ(address.ip.v6()->octets[0], 0xfd);
    EXPECT_TRUE(seen.insert(address).second) << "two peers share " << address.to_string();
  }
  for (const EndpointId& peer : peers) {
    base::SocketAddress address = stand_ins.address_of(peer);
    EXPECT_TRUE(seen.contains(address)) << "a peer's stand-in changed";
    const EndpointId* back = stand_ins.peer_of(address);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, peer);
  }
  EXPECT_EQ(stand_ins.peer_of(*base::SocketAddress::parse("[fd00::1]:1")), nullptr);
  EXPECT_EQ(stand_ins.peer_of(*base::SocketAddress::parse("10.0.0.1:7000")), nullptr);

  // Another endpoint draws another prefix, so stand-ins never look alike across endpoints.
  StandInAddresses other;
  EXPECT_NE(other.address_of(peers.front()), stand_ins.address_of(peers.front()));
}

TEST(RelaySender, WithoutASessionPacketsWaitOnlyWhileOneConnects) {
  StandInAddresses stand_ins;
  RelaySender sender(*RelayUrl::parse("https://relay.example/"), stand_ins);
  EXPECT_EQ(sender.kind(), PathKind::Relay);
  ASSERT_NE(sender.relay_url(), nullptr);
  EXPECT_EQ(sender.relay_url()->text(), "https://relay.example/");
  EXPECT_TRUE(sender.supports_segmentation());

  base::Bytes packet(100, 0x42);
  sys::OutgoingDatagram to_peer{stand_ins.address_of(random_id()), packet};
  sys::OutgoingDatagram to_nobody{*base::SocketAddress::parse("10.0.0.1:7000"), packet};

  // No session: the first packet fails, as a network that refuses it would.
  auto refused = sender.send(std::span(&to_peer, 1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::ConnectionReset));

  // Connecting: every packet is taken (it waits for the session, or is dropped past a bound),
  // never refused, so that the endpoint's writes go on; an address no peer stands behind is
  // skipped.
  sender.on_connecting();
  std::vector<sys::OutgoingDatagram> many(MAX_PACKETS_WHILE_CONNECTING + 10, to_peer);
  many.push_back(to_nobody);
  // A grouped entry too, past the bound in packets.
  base::Bytes grouped(100 * (MAX_PACKETS_WHILE_CONNECTING + 1), 0x43);
  many.push_back(sys::OutgoingDatagram{to_peer.to, grouped, 100});
  auto taken = sender.send(many);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, many.size());

  // The attempt failed: the waiting packets are gone and packets fail again.
  sender.detach();
  EXPECT_FALSE(sender.send(std::span(&to_peer, 1)));
  EXPECT_FALSE(sender.is_up());
}

} // namespace
} // namespace quorvel::transport::detail

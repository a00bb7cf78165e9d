#include "quorvel/agent/packets/packet_connection.h"

#include "quorvel/sys/tun_adapter.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

base::Bytes counting(std::size_t size) {
  base::Bytes packet(size);
  std::iota(packet.begin(), packet.end(), std::uint8_t{0});
  return packet;
}

// The halves of `packet` for 1200-byte datagrams, the split number given.
ip::PacketDatagrams halves_of(const base::Bytes& packet, std::uint16_t split) {
  std::uint16_t counter = split - 1;
  return ip::split_into_datagrams(counter, packet, 1200);
}

TEST(DatagramJoiner, JoinsHalvesOfOnePacketAndDropsWhatDoesNotPair) {
  const base::Bytes big = counting(2394);
  const base::Bytes other = counting(1500);
  const ip::PacketDatagrams first = halves_of(big, 7);
  const ip::PacketDatagrams second = halves_of(other, 8);
  ASSERT_EQ(first.size(), 2U);
  ASSERT_EQ(second.size(), 2U);
  base::Bytes whole{0, 0x45, 0x00};
  struct Case {
    std::string name;
    std::vector<base::Bytes> datagrams;
    std::vector<base::Bytes> packets;
  };
  const std::vector<Case> cases = {
      {"a whole packet at once", {whole}, {{0x45, 0x00}}},
      {"both halves in order", {first[0], first[1]}, {big}},
      {"a first half alone", {first[0]}, {}},
      {"a second half without its first", {first[1]}, {}},
      {"halves of two splits", {first[0], second[1]}, {}},
      {"a new first half replaces the one before", {first[0], second[0], second[1]}, {other}},
      {"a whole packet between the halves", {first[0], whole, first[1]}, {{0x45, 0x00}, big}},
      {"an unknown kind", {{9, 1, 2, 3}}, {}},
      {"an empty datagram", {{}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramJoiner joiner;
    std::vector<base::Bytes> packets;
    for (const base::Bytes& datagram : c.datagrams) {
      if (std::optional<base::ByteView> packet = joiner.take(datagram)) {
        packets.emplace_back(packet->begin(), packet->end());
      }
    }
    EXPECT_EQ(packets, c.packets);
  }
}

// A run of packets reaches the peer in its order: those that go whole together, those too large
// for a datagram as their two halves in their places between them.
TEST(PacketConnection, ARunArrivesInOrderWithItsSplitPacketsInTheirPlaces) {
  boost::asio::io_context io;
  const std::string protocol = "run/1";
  const auto bind = [&] {
    return transport::Endpoint::bind(io.get_executor(), *transport::SecretKey::generate(),
                                     transport::testing::loopback_config({protocol}));
  };
  base::Result<transport::Endpoint> client = bind();
  base::Result<transport::Endpoint> server = bind();
  ASSERT_TRUE(client && server);
  std::vector<base::Bytes> sent;
  std::vector<base::Bytes> received;
  std::uint64_t sent_bytes = 0;
  ASSERT_TRUE(transport::testing::run(io, [&]() -> boost::asio::awaitable<void> {
    auto pair = co_await transport::testing::connect_pair(*client, *server, protocol);
    if (!pair) {
      ADD_FAILURE() << pair.error().chain_text();
      co_return;
    }
    const std::size_t largest = pair->client.max_datagram_size();
    // Whole ones, the longest a packet of the adapter's MTU, around two that go as halves, the
    // shortest of those among them.
    sent = {counting(100), counting(sys::ADAPTER_MTU), counting(largest + 300),
            counting(40),  counting(largest),          counting(60)};
    const std::vector<base::ByteView> views(sent.begin(), sent.end());
    PacketConnection link(pair->client);
    link.send_packets(views);
    sent_bytes = link.sent();
    DatagramJoiner joiner;
    while (received.size() < sent.size()) {
      base::Result<std::vector<base::Bytes>> datagrams = co_await pair->server.read_datagrams(64);
      if (!datagrams) {
        ADD_FAILURE() << datagrams.error().chain_text();
        break;
      }
      for (const base::Bytes& datagram : *datagrams) {
        if (std::optional<base::ByteView> packet = joiner.take(datagram)) {
          received.emplace_back(packet->begin(), packet->end());
        }
      }
    }
    co_await client->close();
    co_await server->close();
  }()));
  EXPECT_EQ(received, sent);
  // The whole packets with their kind in front, the split ones with their kind and split
  // number in front of each half.
  std::uint64_t expected = 0;
  for (const base::Bytes& packet : sent) {
    expected += packet.size() + (packet.size() <= sys::ADAPTER_MTU ? 1 : 2 * ip::HALF_HEADER_LEN);
  }
  EXPECT_EQ(sent_bytes, expected);
}

} // namespace
} // namespace quorvel::agent

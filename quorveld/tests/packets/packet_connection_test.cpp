#include "quorvel/agent/packets/packet_connection.h"

#include "quorvel/ip/pipes/datagram_halves.h"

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

} // namespace
} // namespace quorvel::agent

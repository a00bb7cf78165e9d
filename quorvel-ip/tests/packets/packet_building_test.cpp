#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel::ip {
namespace {
using base::Bytes;
using namespace testing;
using base::testing::hex_bytes;

base::SocketAddress socket_address(std::string_view text) {
  return base::SocketAddress::parse(text).value();
}

TEST(BuildUdpPacket, WritesHeadersAndChecksumsOfEachFamily) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    Bytes data;
    const char* want;
  } cases[] = {
      {"ipv4", "10.0.0.1:5000", "10.0.0.2:53", base::to_bytes("abc"),
       "4500001f 00004000 401126cc 0a000001 0a000002 13880035 000b13b6 616263"},
      {"ipv6", "[fd00::1]:5000", "[fd00::2]:53", base::to_bytes("abc"),
       "60000000 000b1140 fd000000000000000000000000000001 fd000000000000000000000000000002"
       " 13880035 000b2db4 616263"},
      // The sum over this datagram is all ones, so its checksum would be 0, which means none.
      {"a checksum of zero is written as all ones", "10.0.0.1:5000", "10.0.0.2:53",
       hex_bytes("d81a"), "4500001e 00004000 401126cd 0a000001 0a000002 13880035 000affff d81a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = build_udp_packet(socket_address(c.from), socket_address(c.to), c.data);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, hex_bytes(c.want));
  }
}

TEST(BuildUdpPacket, RefusesDataAboveItsLimit) {
  const auto from = socket_address("[fd00::1]:1");
  const auto to = socket_address("[fd00::2]:2");
  auto largest = build_udp_packet(from, to, Bytes(65527, 0));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 40u + 8 + 65527);
  EXPECT_TRUE(checksums_hold(*largest));
  EXPECT_FALSE(build_udp_packet(from, to, Bytes(65528, 0)));
  // IPv4 carries less in one packet than the UDP length field allows.
  EXPECT_FALSE(build_udp_packet(socket_address("10.0.0.1:1"), socket_address("10.0.0.2:2"),
                                Bytes(65508, 0)));
  EXPECT_TRUE(build_udp_packet(socket_address("10.0.0.1:1"), socket_address("10.0.0.2:2"),
                               Bytes(65507, 0)));
}

TEST(BuildIpPacket, CoversThePseudoHeaderForAllButIcmpv4) {
  // The same echo request: ICMPv4 sums its own bytes, ICMPv6 the pseudo-header as well.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::uint8_t protocol;
    const char* transport;
    const char* want;
  } cases[] = {
      {"icmpv4", "10.0.0.1", "10.0.0.2", PROTOCOL_ICMP, "08000000 00070001 6869",
       "4500001e 00004000 400126dd 0a000001 0a000002 08008f8e 00070001 6869"},
      {"icmpv6", "fd00::1", "fd00::2", PROTOCOL_ICMPV6, "80000000 00070001 6869",
       "60000000 000a3a40 fd000000000000000000000000000001 fd000000000000000000000000000002"
       " 80001d45 00070001 6869"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet =
        build_ip_packet(address(c.from), address(c.to), c.protocol, hex_bytes(c.transport), 2);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, hex_bytes(c.want));
  }
}

TEST(BuildIpPacket, CountsTheChecksumFieldAsZero) {
  // Whatever the caller left in the field, the checksum comes out the same.
  const Bytes clean = hex_bytes("13880035 000b0000 616263");
  const Bytes dirty = hex_bytes("13880035 000bbeef 616263");
  auto a = build_ip_packet(address("10.0.0.1"), address("10.0.0.2"), PROTOCOL_UDP, clean, 6);
  auto b = build_ip_packet(address("10.0.0.1"), address("10.0.0.2"), PROTOCOL_UDP, dirty, 6);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(BuildIpPacket, GivesNothingOutsideItsLimits) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::size_t transport_len;
    std::size_t checksum_position;
    bool built;
  } cases[] = {
      {"mixed families", "10.0.0.1", "fd00::1", 8, 0, false},
      {"checksum at the last two bytes", "10.0.0.1", "10.0.0.2", 8, 6, true},
      {"checksum past the end", "10.0.0.1", "10.0.0.2", 8, 7, false},
      {"checksum far past the end", "fd00::1", "fd00::2", 8, 1000, false},
      {"largest ipv4 transport", "10.0.0.1", "10.0.0.2", 65515, 0, true},
      {"ipv4 transport one too long", "10.0.0.1", "10.0.0.2", 65516, 0, false},
      {"largest ipv6 transport", "fd00::1", "fd00::2", 65535, 0, true},
      {"ipv6 transport one too long", "fd00::1", "fd00::2", 65536, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes transport(c.transport_len, 0x5a);
    EXPECT_EQ(build_ip_packet(address(c.from), address(c.to), PROTOCOL_TCP, transport,
                              c.checksum_position)
                  .has_value(),
              c.built);
  }
}

} // namespace
} // namespace quorvel::ip

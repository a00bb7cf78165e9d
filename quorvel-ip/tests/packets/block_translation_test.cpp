#include "quorvel/ip/packets/block_translation.h"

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

const base::Ipv4Address ASKED_BLOCK = *address("100.64.16.0").v4();
const base::Ipv4Address GIVEN_BLOCK = *address("10.200.0.0").v4();

Bytes translated(Bytes packet, const base::Ipv4Address& from = ASKED_BLOCK,
                 const base::Ipv4Address& to = GIVEN_BLOCK) {
  translate_ipv4_block(packet, from, to);
  return packet;
}

TEST(TranslateIpv4Block, MovesAddressesAndKeepsEveryChecksumValid) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"tcp, both ends in the block",
       // 100.64.17.5:40000 to 100.64.18.9:80, PSH and ACK with "hello"
       "4500002d 00004000 40064f3d 64401105 64401209 9c400050 00000007 00000009 50180000 e3c60000"
       " 68656c6c6f",
       "4500002d 00004000 4006222e 0ac80105 0ac80209 9c400050 00000007 00000009 50180000 b6b70000"
       " 68656c6c6f"},
      {"udp, the far end outside the block",
       "4500001f 00004000 40110388 64401105 c0000201 13880035 000bf071 616263",
       "4500001f 00004000 40116d00 0ac80105 c0000201 13880035 000b59ea 616263"},
      {"udp without a checksum keeps none",
       "4500001f 00004000 40110388 64401105 c0000201 13880035 000b0000 616263",
       "4500001f 00004000 40116d00 0ac80105 c0000201 13880035 000b0000 616263"},
      // The quoted header is rewritten with its checksum, which leaves the ICMP sum as it was;
      // the quoted datagram's own checksum is not touched.
      {"port unreachable and the header it quotes",
       "4500003b 00004000 4001037c c0000201 64401105 03033460 00000000"
       " 4500001f 00004000 40110388 64401105 c0000201 13880035 000bf071 616263",
       "4500003b 00004000 40016cf4 c0000201 0ac80105 03033460 00000000"
       " 4500001f 00004000 40116d00 0ac80105 c0000201 13880035 000bf071 616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes after = translated(hex_bytes(c.before));
    EXPECT_EQ(after, hex_bytes(c.after));
    EXPECT_TRUE(checksums_hold(after));
    // And back again, as the link does for the other direction.
    EXPECT_EQ(translated(after, GIVEN_BLOCK, ASKED_BLOCK), hex_bytes(c.before));
  }
}

TEST(TranslateIpv4Block, KeepsChecksumsValidAcrossTheBlock) {
  // Incremental checksum updates go wrong at the carries of one's-complement arithmetic;
  // sweeping the hosts and ports of the block brings up every carry case.
  for (unsigned host = 0; host < 4096; host += 7) {
    const base::IpAddress source(base::Ipv4Address{
        {100, 64, static_cast<std::uint8_t>(16 + host / 256), static_cast<std::uint8_t>(host)}});
    const auto port = static_cast<std::uint16_t>(host * 31);
    SCOPED_TRACE(source.to_string());
    const Bytes tcp = build_ip_packet(source, address("192.0.2.7"), PROTOCOL_TCP,
                                      tcp_segment(port, 443, 0x02), 16)
                          .value();
    const Bytes udp =
        build_udp_packet({source, 53}, {address("100.64.31.255"), port}, Bytes(host % 5, 0xee))
            .value();
    for (const Bytes& packet : {tcp, udp}) {
      const Bytes after = translated(packet);
      EXPECT_TRUE(checksums_hold(after));
      EXPECT_EQ(after[12], 10);
      EXPECT_EQ(after[13], 200);
      EXPECT_EQ(after[14], packet[14] - 16);
      EXPECT_EQ(after[15], packet[15]);
    }
  }
}

TEST(TranslateIpv4Block, RewritesTheHeaderOfAnIcmpPacketWithoutAMessage) {
  // Found by fuzzing: the ICMP type was read past the end of a packet that has none.
  EXPECT_EQ(translated(hex_bytes("45000014 00004000 400103a3 64401105 c0000201")),
            hex_bytes("45000014 00004000 40016d1b 0ac80105 c0000201"));
}

TEST(TranslateIpv4Block, LeavesAloneWhatIsNotAPlainIpv4Packet) {
  const Bytes udp = hex_bytes("4500001f 00004000 40110388 64401105 c0000201 13880035 000bf071"
                              " 616263");
  Bytes fragment = udp;
  fragment[6] = 0x20; // more fragments
  Bytes with_options = udp;
  with_options[0] = 0x46;
  Bytes longer = udp;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes packet;
    base::Ipv4Address to;
  } cases[] = {
      {"a fragment", fragment, GIVEN_BLOCK},
      {"a header with options", with_options, GIVEN_BLOCK},
      {"a total length that disagrees", longer, GIVEN_BLOCK},
      {"too short", Bytes(udp.begin(), udp.begin() + 19), GIVEN_BLOCK},
      {"ipv6", udp_packet("fd00::1", 1, "fd00::2", 2), GIVEN_BLOCK},
      {"equal blocks", udp, ASKED_BLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translated(c.packet, ASKED_BLOCK, c.to), c.packet);
  }
}

} // namespace
} // namespace quorvel::ip

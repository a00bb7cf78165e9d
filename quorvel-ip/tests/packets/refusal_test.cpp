#include "quorvel/ip/packets/refusal.h"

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

std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// 10.0.0.1:40000 to 10.0.0.2:22.
constexpr const char* SYN_SEQUENCE_1000 = "45000028 00004000 400626ce 0a000001 0a000002"
                                          " 9c400016 000003e8 00000000 50020000 fba10000";
constexpr const char* ACK_OF_0X12345678 = "45000028 00004000 400626ce 0a000001 0a000002"
                                          " 9c400016 0000022b 12345678 50100000 94a40000";
// FIN and PSH with five bytes of payload, its sequence number two below wrapping.
constexpr const char* FIN_WITH_PAYLOAD = "4500002d 00004000 400626c9 0a000001 0a000002"
                                         " 9c400016 fffffffe 00000000 50090000 bbac0000 68656c6c6f";
constexpr const char* SYN6_SEQUENCE_1000 =
    "60000000 00140640 fd000000000000000000000000000001 fd000000000000000000000000000002"
    " 9c400016 000003e8 00000000 50020000 15a00000";
// 10.0.0.1:5000 to 10.0.0.2:53 carrying "abc", and the same over IPv6.
constexpr const char* UDP_ABC = "4500001f 00004000 401126cc 0a000001 0a000002 13880035 000b13b6"
                                " 616263";
constexpr const char* UDP6_ABC =
    "60000000 000b1140 fd000000000000000000000000000001 fd000000000000000000000000000002"
    " 13880035 000b2db4 616263";

TEST(BuildRefusal, AnswersTcpWithAResetAndTheRestWithAnIcmpError) {
  struct Case {
    const char* name;
    const char* packet;
    RefusalKind reason;
    const char* want;
  } cases[] = {
      {"a syn gets rst and ack of its sequence number plus one", SYN_SEQUENCE_1000,
       RefusalKind::PortUnreachable,
       "45000028 00004000 400626ce 0a000002 0a000001 00169c40 00000000 000003e9 50140000 fb8e0000"},
      {"an ack segment gets a plain rst at its acknowledgment number", ACK_OF_0X12345678,
       RefusalKind::Prohibited,
       "45000028 00004000 400626ce 0a000002 0a000001 00169c40 12345678 00000000 50040000 96db0000"},
      {"over ipv6", SYN6_SEQUENCE_1000, RefusalKind::Prohibited,
       "60000000 00140640 fd000000000000000000000000000002 fd000000000000000000000000000001"
       " 00169c40 00000000 000003e9 50140000 158d0000"},
      {"udp prohibited", UDP_ABC, RefusalKind::Prohibited,
       "4500003b 00004000 400126c0 0a000002 0a000001 030d1112 00000000"
       " 4500001f 00004000 401126cc 0a000001 0a000002 13880035 000b13b6 616263"},
      {"udp6 port unreachable", UDP6_ABC, RefusalKind::PortUnreachable,
       "60000000 003b3a40 fd000000000000000000000000000002 fd000000000000000000000000000001"
       " 01049352 00000000"
       " 60000000 000b1140 fd000000000000000000000000000001 fd000000000000000000000000000002"
       " 13880035 000b2db4 616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = build_refusal(hex_bytes(c.packet), c.reason);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, hex_bytes(c.want));
  }
}

TEST(BuildRefusal, AcknowledgesPayloadAndFinModuloTwoToThe32) {
  auto refusal = build_refusal(hex_bytes(FIN_WITH_PAYLOAD), RefusalKind::Prohibited);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->size(), 40u);
  EXPECT_EQ(u32_at(*refusal, 24), 0u); // sequence number
  EXPECT_EQ(u32_at(*refusal, 28), 4u); // 0xfffffffe + 5 + 1, wrapped
  EXPECT_EQ((*refusal)[33], 0x14);     // RST and ACK
  EXPECT_TRUE(checksums_hold(*refusal));
}

TEST(BuildRefusal, GivesEachReasonItsIcmpCode) {
  struct Case {
    RefusalKind reason;
    std::uint8_t v4_code;
    std::uint8_t v6_code;
  } cases[] = {
      {RefusalKind::Prohibited, 13, 1},
      {RefusalKind::HostUnreachable, 1, 3},
      {RefusalKind::PortUnreachable, 3, 4},
      {RefusalKind::NoRoute, 0, 0},
  };
  const Bytes udp = hex_bytes(UDP_ABC);
  const Bytes udp6 = hex_bytes(UDP6_ABC);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    auto v4 = build_refusal(udp, c.reason);
    auto v6 = build_refusal(udp6, c.reason);
    ASSERT_TRUE(v4 && v6);
    EXPECT_EQ((*v4)[20], 3);
    EXPECT_EQ((*v4)[21], c.v4_code);
    EXPECT_EQ((*v6)[40], 1);
    EXPECT_EQ((*v6)[41], c.v6_code);
    EXPECT_TRUE(checksums_hold(*v4));
    EXPECT_TRUE(checksums_hold(*v6));
  }
}

TEST(BuildRefusal, AnswersTcpWithIcmpWhenTheHostCannotBeReached) {
  for (RefusalKind reason : {RefusalKind::HostUnreachable, RefusalKind::NoRoute}) {
    SCOPED_TRACE(static_cast<int>(reason));
    const Bytes syn = hex_bytes(SYN_SEQUENCE_1000);
    auto refusal = build_refusal(syn, reason);
    ASSERT_TRUE(refusal);
    EXPECT_EQ((*refusal)[9], PROTOCOL_ICMP);
    EXPECT_EQ((*refusal)[21], reason == RefusalKind::HostUnreachable ? 1 : 0);
    EXPECT_EQ(Bytes(refusal->begin() + 28, refusal->end()), syn);
  }
}

TEST(BuildRefusal, QuotesTheHeaderAnd64BytesMore) {
  const base::SocketAddress from{address("10.0.0.1"), 5000};
  const base::SocketAddress to{address("10.0.0.2"), 53};
  const Bytes udp = build_udp_packet(from, to, Bytes(1000 - 28, 0x61)).value();
  ASSERT_EQ(udp.size(), 1000u);
  auto refusal = build_refusal(udp, RefusalKind::PortUnreachable);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->size(), 112u); // 20 + 8 + 84
  EXPECT_EQ(Bytes(refusal->begin() + 28, refusal->end()), Bytes(udp.begin(), udp.begin() + 84));
  EXPECT_TRUE(checksums_hold(*refusal));

  const base::SocketAddress from6{address("fd00::1"), 5000};
  const base::SocketAddress to6{address("fd00::2"), 53};
  const Bytes udp6 = build_udp_packet(from6, to6, Bytes(1000, 0x61)).value();
  auto refusal6 = build_refusal(udp6, RefusalKind::PortUnreachable);
  ASSERT_TRUE(refusal6);
  EXPECT_EQ(refusal6->size(), 152u); // 40 + 8 + 104
  EXPECT_TRUE(checksums_hold(*refusal6));
}

TEST(BuildRefusal, RefusesAnEchoRequestWithAnIcmpError) {
  auto refusal = build_refusal(echo_packet("fd00::1", "fd00::2", 7), RefusalKind::Prohibited);
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)[6], PROTOCOL_ICMPV6);
  EXPECT_EQ((*refusal)[40], 1);
  EXPECT_EQ((*refusal)[41], 1);
}

TEST(BuildRefusal, NeverAnswersWhatCannotOpenAConversation) {
  const Bytes udp = hex_bytes(UDP_ABC);
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"rst", tcp_packet("10.0.0.1", 1, "10.0.0.2", 2, 0x04)},
      {"rst and ack", tcp_packet("fd00::1", 1, "fd00::2", 2, 0x14)},
      {"echo reply", echo_packet("10.0.0.1", "10.0.0.2", 7, false)},
      {"an icmp error", unreachable_packet("10.0.0.2", "10.0.0.1", udp)},
      {"a packet that is not ip", hex_bytes("00112233445566778899")},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RefusalKind reason : {RefusalKind::Prohibited, RefusalKind::HostUnreachable,
                               RefusalKind::PortUnreachable, RefusalKind::NoRoute}) {
      EXPECT_FALSE(build_refusal(c.packet, reason));
    }
  }
}

} // namespace
} // namespace quorvel::ip

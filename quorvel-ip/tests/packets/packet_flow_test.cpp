#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/ip/testing/packets.h"

#include <gtest/gtest.h>

namespace quorvel::ip {
namespace {
using base::Bytes;
using namespace testing;

struct Want {
  PacketFlowKind kind;
  ConversationKey key;
  bool opens;
  std::uint8_t tcp_flags;
};

ConversationKey key(std::string_view from, std::uint16_t from_port, std::string_view to,
                    std::uint16_t to_port, ConversationKind kind) {
  return {address(from), from_port, address(to), to_port, kind};
}

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST(ClassifyPacket, NamesTheConversationOfEachKnownPacket) {
  const Bytes quoted_udp = udp_packet("100.64.0.1", 5353, "10.0.0.9", 53);
  const Bytes quoted_udp6 = udp_packet("fd00::1", 5353, "fd00::9", 53);
  struct Case {
    const char* name;
    Bytes packet;
    Want want;
  } cases[] = {
      {"tcp over ipv4",
       tcp_packet("10.0.0.1", 40000, "10.0.0.2", 22, 0x12),
       {PacketFlowKind::Plain, key("10.0.0.1", 40000, "10.0.0.2", 22, ConversationKind::Tcp), true,
        0x12}},
      {"tcp with don't-fragment",
       ipv4_packet(6, "10.0.0.1", "10.0.0.2", tcp_segment(1, 2, 0x02), 0x4000),
       {PacketFlowKind::Plain, key("10.0.0.1", 1, "10.0.0.2", 2, ConversationKind::Tcp), true,
        0x02}},
      {"udp over ipv6",
       udp_packet("fd00::1", 5000, "fd00::2", 53),
       {PacketFlowKind::Plain, key("fd00::1", 5000, "fd00::2", 53, ConversationKind::Udp), true,
        0}},
      {"udp of exactly 8 bytes",
       ipv4_packet(17, "10.0.0.1", "10.0.0.2", udp_datagram(7, 8)),
       {PacketFlowKind::Plain, key("10.0.0.1", 7, "10.0.0.2", 8, ConversationKind::Udp), true, 0}},
      {"echo request",
       echo_packet("10.0.0.1", "10.0.0.2", 77),
       {PacketFlowKind::Plain, key("10.0.0.1", 77, "10.0.0.2", 77, ConversationKind::IcmpEcho),
        true, 0}},
      {"echo reply does not open",
       echo_packet("fd00::2", "fd00::1", 77, false),
       {PacketFlowKind::Plain, key("fd00::2", 77, "fd00::1", 77, ConversationKind::IcmpEcho), false,
        0}},
      {"port unreachable quoting udp",
       unreachable_packet("10.0.0.9", "100.64.0.1", quoted_udp),
       {PacketFlowKind::Error, key("100.64.0.1", 5353, "10.0.0.9", 53, ConversationKind::Udp),
        false, 0}},
      {"a quote cut after the ports",
       unreachable_packet("10.0.0.9", "100.64.0.1", cut(quoted_udp, 24)),
       {PacketFlowKind::Error, key("100.64.0.1", 5353, "10.0.0.9", 53, ConversationKind::Udp),
        false, 0}},
      {"ipv6 unreachable quoting udp",
       unreachable_packet("fd00::9", "fd00::1", quoted_udp6),
       {PacketFlowKind::Error, key("fd00::1", 5353, "fd00::9", 53, ConversationKind::Udp), false,
        0}},
      {"time exceeded quoting an echo",
       ipv4_packet(1, "192.0.2.1", "10.0.0.1",
                   icmp_message(11, 0, cut(echo_packet("10.0.0.1", "10.0.0.2", 9), 26))),
       {PacketFlowKind::Error, key("10.0.0.1", 9, "10.0.0.2", 9, ConversationKind::IcmpEcho), false,
        0}},
      {"packet too big quoting tcp",
       ipv6_packet(58, "fd00::9", "fd00::1",
                   icmp_message(2, 0, tcp_packet("fd00::1", 443, "fd00::7", 80))),
       {PacketFlowKind::Error, key("fd00::1", 443, "fd00::7", 80, ConversationKind::Tcp), false,
        0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = classify_packet(c.packet);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->kind, c.want.kind);
    EXPECT_EQ(flow->flow_key, c.want.key);
    EXPECT_EQ(flow->opens, c.want.opens);
    EXPECT_EQ(flow->tcp_flags, c.want.tcp_flags);
  }
}

TEST(ClassifyPacket, KeepsTheOuterAddressesOfAnError) {
  auto flow = classify_packet(
      unreachable_packet("10.0.0.9", "100.64.0.1", udp_packet("100.64.0.1", 1, "10.0.0.9", 2)));
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->source, address("10.0.0.9"));
  EXPECT_EQ(flow->destination, address("100.64.0.1"));
}

TEST(ClassifyPacket, LeavesOutWhatItCannotJudge) {
  const Bytes tcp = tcp_packet("10.0.0.1", 1, "10.0.0.2", 2);
  const Bytes udp6 = udp_packet("fd00::1", 1, "fd00::2", 2);
  Bytes longer = tcp;
  longer.push_back(0);
  Bytes options = tcp;
  options[0] = 0x46;
  Bytes v6_longer = udp6;
  v6_longer.push_back(0);
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"nothing", {}},
      {"ipv4 total length one more than the bytes", with_byte(tcp, 3, tcp[3] + 1)},
      {"ipv4 total length one less than the bytes", longer},
      {"ipv4 with options", options},
      {"ipv4 more-fragments", ipv4_packet(17, "10.0.0.1", "10.0.0.2", udp_datagram(1, 2), 0x2000)},
      {"ipv4 fragment offset", ipv4_packet(17, "10.0.0.1", "10.0.0.2", udp_datagram(1, 2), 0x0001)},
      {"ipv4 header cut", cut(tcp, 19)},
      {"version 5", with_byte(tcp, 0, 0x55)},
      {"ipv6 payload length off", v6_longer},
      {"ipv6 shorter than its header", cut(udp6, 39)},
      {"ipv6 extension header", ipv6_packet(0, "fd00::1", "fd00::2", udp_datagram(1, 2))},
      {"tcp data offset 4", ipv4_packet(6, "10.0.0.1", "10.0.0.2", tcp_segment(1, 2, 0x02, 0x40))},
      {"tcp data offset past the bytes",
       ipv4_packet(6, "10.0.0.1", "10.0.0.2", tcp_segment(1, 2, 0x02, 0x60))},
      {"udp of 7 bytes", ipv4_packet(17, "10.0.0.1", "10.0.0.2", cut(udp_datagram(1, 2), 7))},
      {"another protocol", ipv4_packet(47, "10.0.0.1", "10.0.0.2", udp_datagram(1, 2))},
      {"icmpv4 inside ipv6", ipv6_packet(1, "fd00::1", "fd00::2", icmp_message(8, 1))},
      {"icmpv6 inside ipv4", ipv4_packet(58, "10.0.0.1", "10.0.0.2", icmp_message(128, 1))},
      {"ipv6 echo type inside icmpv4",
       ipv4_packet(1, "10.0.0.1", "10.0.0.2", icmp_message(128, 1))},
      {"echo of 7 bytes", ipv4_packet(1, "10.0.0.1", "10.0.0.2", cut(icmp_message(8, 1), 7))},
      {"empty icmp", ipv4_packet(1, "10.0.0.1", "10.0.0.2", {})},
      {"redirect", ipv4_packet(1, "10.0.0.1", "10.0.0.2", icmp_message(5, 0, tcp))},
      {"an error with nothing quoted", ipv4_packet(1, "10.0.0.9", "10.0.0.1", icmp_message(3, 0))},
      {"an error quoting the other family", unreachable_packet("10.0.0.9", "10.0.0.1", udp6)},
      {"an error quoting a packet of somebody else",
       unreachable_packet("10.0.0.9", "10.0.0.5", udp_packet("10.0.0.1", 1, "10.0.0.9", 2))},
      {"an error quoting ports cut short",
       unreachable_packet("10.0.0.9", "10.0.0.1",
                          cut(udp_packet("10.0.0.1", 1, "10.0.0.9", 2), 23))},
      {"an error quoting an error",
       unreachable_packet("10.0.0.9", "10.0.0.1",
                          unreachable_packet("10.0.0.1", "10.0.0.9", cut(tcp, 28)))},
      {"an error quoting a fragment",
       unreachable_packet("10.0.0.9", "10.0.0.1",
                          ipv4_packet(17, "10.0.0.1", "10.0.0.9", udp_datagram(1, 2), 0x2000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(classify_packet(c.packet));
  }
}

} // namespace
} // namespace quorvel::ip

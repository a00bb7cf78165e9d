#include "quorvel/ip/packets/refusal.h"

#include "packets/packet_layout.h"

#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/packets/packet_flow.h"

#include <algorithm>

namespace quorvel::ip {
namespace {

// The refused packet's IP header and 64 bytes more.
constexpr std::size_t IPV4_QUOTE_LEN = 84;
constexpr std::size_t IPV6_QUOTE_LEN = 104;
constexpr std::size_t TCP_CHECKSUM_POSITION = 16;
constexpr std::size_t ICMP_CHECKSUM_POSITION = 2;

std::uint8_t unreachable_code(RefusalKind reason, bool v6) {
  switch (reason) {
  case RefusalKind::Prohibited:
    return v6 ? 1 : 13;
  case RefusalKind::HostUnreachable:
    return v6 ? 3 : 1;
  case RefusalKind::PortUnreachable:
    return v6 ? 4 : 3;
  case RefusalKind::NoRoute:
    return 0;
  }
  return 0;
}

bool answers_tcp_with_reset(RefusalKind reason) {
  switch (reason) {
  case RefusalKind::Prohibited:
  case RefusalKind::PortUnreachable:
    return true;
  case RefusalKind::HostUnreachable:
  case RefusalKind::NoRoute:
    return false;
  }
  return false;
}

std::optional<base::Bytes> build_reset(const PacketFlow& flow, base::ByteView segment) {
  using namespace detail;
  const std::size_t payload_len = segment.size() - static_cast<std::size_t>(segment[12] >> 4) * 4;
  std::uint8_t reset[TCP_HEADER_LEN] = {};
  write_u16(reset, read_u16(segment, 2));
  write_u16(reset + 2, read_u16(segment, 0));
  reset[12] = 0x50;
  if ((flow.tcp_flags & TCP_ACK) != 0) {
    write_u32(reset + 4, read_u32(segment, 8));
    reset[13] = TCP_RST;
  } else {
    // Acknowledges all the segment occupied of the sequence space, modulo 2^32.
    std::uint32_t acknowledged = read_u32(segment, 4) + static_cast<std::uint32_t>(payload_len);
    acknowledged += (flow.tcp_flags & TCP_SYN) != 0 ? 1 : 0;
    acknowledged += (flow.tcp_flags & TCP_FIN) != 0 ? 1 : 0;
    write_u32(reset + 8, acknowledged);
    reset[13] = TCP_RST | TCP_ACK;
  }
  return build_ip_packet(flow.destination, flow.source, PROTOCOL_TCP, reset, TCP_CHECKSUM_POSITION);
}

std::optional<base::Bytes> build_unreachable(const PacketFlow& flow, base::ByteView packet,
                                             RefusalKind reason) {
  const bool v6 = flow.source.is_v6();
  const std::size_t quoted = std::min(packet.size(), v6 ? IPV6_QUOTE_LEN : IPV4_QUOTE_LEN);
  base::Bytes message(detail::ICMP_HEADER_LEN + quoted, 0);
  message[0] = v6 ? detail::ICMPV6_UNREACHABLE : detail::ICMP_UNREACHABLE;
  message[1] = unreachable_code(reason, v6);
  std::copy_n(packet.begin(), quoted, message.begin() + detail::ICMP_HEADER_LEN);
  return build_ip_packet(flow.destination, flow.source, v6 ? PROTOCOL_ICMPV6 : PROTOCOL_ICMP,
                         message, ICMP_CHECKSUM_POSITION);
}

} // namespace

std::optional<base::Bytes> build_refusal(base::ByteView packet, RefusalKind reason) {
  const std::optional<PacketFlow> flow = classify_packet(packet);
  if (!flow || flow->kind != PacketFlowKind::Plain || !flow->opens) {
    return std::nullopt;
  }
  if (flow->flow_key.kind == ConversationKind::Tcp) {
    if ((flow->tcp_flags & TCP_RST) != 0) {
      return std::nullopt;
    }
    if (answers_tcp_with_reset(reason)) {
      // A classified packet has no IPv4 options or IPv6 extension headers.
      const std::size_t header_len =
          flow->source.is_v4() ? detail::IPV4_HEADER_LEN : detail::IPV6_HEADER_LEN;
      return build_reset(*flow, packet.subspan(header_len));
    }
  }
  return build_unreachable(*flow, packet, reason);
}

} // namespace quorvel::ip

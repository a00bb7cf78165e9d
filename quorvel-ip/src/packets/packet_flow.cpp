#include "quorvel/ip/packets/packet_flow.h"

#include "packets/packet_layout.h"

#include "quorvel/ip/packets/packet_building.h"

#include <algorithm>

namespace quorvel::ip {
namespace {

using namespace detail;

struct IpHeader {
  base::IpAddress source;
  base::IpAddress destination;
  std::uint8_t protocol = 0;
  bool v6 = false;
  base::ByteView transport;
};

template <class Address> Address read_address(base::ByteView bytes, std::size_t at) {
  Address address;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), address.octets.size(),
              address.octets.begin());
  return address;
}

enum class LengthCheck { Exact, None };

// A packet quoted inside an ICMP error is usually cut short, so its length fields are not
// held against the bytes.
std::optional<IpHeader> read_ip_header(base::ByteView bytes, LengthCheck check) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  switch (bytes[0] >> 4) {
  case 6:
    if (bytes.size() < IPV6_HEADER_LEN ||
        (check == LengthCheck::Exact && bytes.size() != read_u16(bytes, 4) + IPV6_HEADER_LEN)) {
      return std::nullopt;
    }
    return IpHeader{read_address<base::Ipv6Address>(bytes, 8),
                    read_address<base::Ipv6Address>(bytes, 24), bytes[6], true,
                    bytes.subspan(IPV6_HEADER_LEN)};
  case 4: {
    if (bytes.size() < IPV4_HEADER_LEN || bytes[0] != 0x45) {
      return std::nullopt;
    }
    // More-fragments and the fragment offset; don't-fragment may be set.
    if ((read_u16(bytes, 6) & 0x3fff) != 0) {
      return std::nullopt;
    }
    if (check == LengthCheck::Exact && bytes.size() != read_u16(bytes, 2)) {
      return std::nullopt;
    }
    return IpHeader{read_address<base::Ipv4Address>(bytes, 12),
                    read_address<base::Ipv4Address>(bytes, 16), bytes[9], false,
                    bytes.subspan(IPV4_HEADER_LEN)};
  }
  default:
    return std::nullopt;
  }
}

bool is_echo_request(const IpHeader& ip, std::uint8_t type) {
  return type == (ip.v6 ? ICMPV6_ECHO_REQUEST : ICMP_ECHO_REQUEST);
}
bool is_echo(const IpHeader& ip, std::uint8_t type) {
  return is_echo_request(ip, type) || type == (ip.v6 ? ICMPV6_ECHO_REPLY : ICMP_ECHO_REPLY);
}
bool is_quoting_error(const IpHeader& ip, std::uint8_t type) {
  if (ip.v6) {
    return type == ICMPV6_UNREACHABLE || type == ICMPV6_TOO_BIG || type == ICMPV6_TIME_EXCEEDED;
  }
  return type == ICMP_UNREACHABLE || type == ICMP_TIME_EXCEEDED;
}
bool is_icmp_of_family(const IpHeader& ip) {
  return ip.protocol == (ip.v6 ? PROTOCOL_ICMPV6 : PROTOCOL_ICMP);
}

ConversationKey key_of(const IpHeader& ip, std::uint16_t from_port, std::uint16_t to_port,
                       ConversationKind kind) {
  return {ip.source, from_port, ip.destination, to_port, kind};
}

// The key of a packet that an ICMP error quotes: its ports are enough, the rest of its
// transport header may have been cut off.
std::optional<ConversationKey> quoted_key(base::ByteView quoted, bool error_is_v6) {
  auto ip = read_ip_header(quoted, LengthCheck::None);
  if (!ip || ip->v6 != error_is_v6) {
    return std::nullopt;
  }
  const base::ByteView t = ip->transport;
  if (ip->protocol == PROTOCOL_TCP || ip->protocol == PROTOCOL_UDP) {
    if (t.size() < 4) {
      return std::nullopt;
    }
    return key_of(*ip, read_u16(t, 0), read_u16(t, 2),
                  ip->protocol == PROTOCOL_TCP ? ConversationKind::Tcp : ConversationKind::Udp);
  }
  if (is_icmp_of_family(*ip) && t.size() >= 6 && is_echo(*ip, t[0])) {
    const std::uint16_t identifier = read_u16(t, 4);
    return key_of(*ip, identifier, identifier, ConversationKind::IcmpEcho);
  }
  return std::nullopt;
}

} // namespace

std::optional<PacketFlow> classify_packet(base::ByteView packet) {
  auto ip = read_ip_header(packet, LengthCheck::Exact);
  if (!ip) {
    return std::nullopt;
  }
  const base::ByteView t = ip->transport;
  PacketFlow flow;
  flow.source = ip->source;
  flow.destination = ip->destination;
  if (ip->protocol == PROTOCOL_TCP) {
    if (t.size() < 13 || t[12] < 0x50 || t.size() < static_cast<std::size_t>(t[12] >> 4) * 4) {
      return std::nullopt;
    }
    flow.flow_key = key_of(*ip, read_u16(t, 0), read_u16(t, 2), ConversationKind::Tcp);
    flow.opens = true;
    flow.tcp_flags = t[13];
    return flow;
  }
  if (ip->protocol == PROTOCOL_UDP) {
    if (t.size() < 8) {
      return std::nullopt;
    }
    flow.flow_key = key_of(*ip, read_u16(t, 0), read_u16(t, 2), ConversationKind::Udp);
    flow.opens = true;
    return flow;
  }
  if (!is_icmp_of_family(*ip) || t.empty()) {
    return std::nullopt;
  }
  const std::uint8_t type = t[0];
  if (is_echo(*ip, type)) {
    if (t.size() < ICMP_HEADER_LEN) {
      return std::nullopt;
    }
    const std::uint16_t identifier = read_u16(t, 4);
    flow.flow_key = key_of(*ip, identifier, identifier, ConversationKind::IcmpEcho);
    flow.opens = is_echo_request(*ip, type);
    return flow;
  }
  if (!is_quoting_error(*ip, type) || t.size() <= ICMP_HEADER_LEN) {
    return std::nullopt;
  }
  auto quoted = quoted_key(t.subspan(ICMP_HEADER_LEN), ip->v6);
  // An error goes back to the sender of the packet it quotes.
  if (!quoted || quoted->from != ip->destination) {
    return std::nullopt;
  }
  flow.kind = PacketFlowKind::Error;
  flow.flow_key = *quoted;
  return flow;
}

} // namespace quorvel::ip

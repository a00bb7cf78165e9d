#pragma once
// Which conversation an IP packet belongs to.
//
// A conversation is named by the address and port that opened it, the other end and the
// transport. ICMP echo uses its identifier for both ports. An ICMP error (unreachable, time
// exceeded, packet too big) belongs to the conversation of the packet it quotes, so that it
// can be matched against that conversation rather than opening one of its own.
//
// Only packets this code can judge are classified: IPv4 without options and not a fragment,
// IPv6 without extension headers, whose length fields agree with the bytes exactly, carrying
// TCP, UDP, ICMP echo or an ICMP error of their own family.

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::ip {

enum class ConversationKind : std::uint8_t {
  Tcp = 0,
  Udp = 1,
  IcmpEcho = 2, // ICMPv4 or ICMPv6 echo, by its identifier
};

struct ConversationKey {
  base::IpAddress from; // the address that opened the conversation
  std::uint16_t from_port = 0;
  base::IpAddress to;
  std::uint16_t to_port = 0;
  ConversationKind kind = ConversationKind::Tcp;

  // The same conversation seen from its other end.
  ConversationKey reversed() const { return {to, to_port, from, from_port, kind}; }

  friend bool operator==(const ConversationKey&, const ConversationKey&) = default;
};

enum class PacketFlowKind {
  Plain, // the key is the packet's own
  Error, // an ICMP error; the key is that of the packet it quotes
};

inline constexpr std::uint8_t TCP_FIN = 0x01;
inline constexpr std::uint8_t TCP_RST = 0x04;

struct PacketFlow {
  PacketFlowKind kind = PacketFlowKind::Plain;
  ConversationKey flow_key;
  // The packet may open a conversation: TCP, UDP and echo requests, not echo replies or
  // errors.
  bool opens = false;
  // The TCP flags byte of a TCP packet, else 0.
  std::uint8_t tcp_flags = 0;
  // The outer packet's addresses.
  base::IpAddress source;
  base::IpAddress destination;

  bool ends_tcp() const { return (tcp_flags & (TCP_FIN | TCP_RST)) != 0; }
};

// The flow of one packet, or nothing when it is not a packet of the kinds above. Reads only
// the fixed headers and allocates nothing.
std::optional<PacketFlow> classify_packet(base::ByteView packet);

} // namespace quorvel::ip

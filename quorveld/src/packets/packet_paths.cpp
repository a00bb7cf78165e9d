// The three roads of a packet through the packet state (packet_state.h).
#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/agent/forwarding/machine_lookups.h"

#include "quorvel/ip/names/private_dns.h"
#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/packet_building.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>

namespace quorvel::agent {
namespace {

constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_ACK = 0x10;

// Other kinds of traffic have no port to note or to compare with DNS_PORT.
bool has_port(ip::ConversationKind kind) {
  return kind == ip::ConversationKind::Tcp || kind == ip::ConversationKind::Udp;
}

// SYN must be set and ACK clear: flags 0x02 open a connection, 0x12 is the answer to an opening
// (0x12 & 0x12 is not 0x02), and 0x10 belongs to one already open. Other flags do not matter.
bool opens_tcp(const ip::PacketFlow& flow) {
  return flow.flow_key.kind == ip::ConversationKind::Tcp &&
         flow.kind == ip::PacketFlowKind::Plain &&
         (flow.tcp_flags & (TCP_SYN | TCP_ACK)) == TCP_SYN;
}

// What precedes the DNS message: an IPv4 header of 20 bytes or an IPv6 header of 40, plus 8 bytes
// of UDP.
constexpr std::size_t IPV4_UDP_HEADERS = 28;
constexpr std::size_t IPV6_UDP_HEADERS = 48;
constexpr std::uint8_t RESOLVER_LAST_V4_OCTET = 254;
constexpr std::uint8_t RESOLVER_LAST_V6_BYTE = 0x35;

// The network's resolver: in its /20 the last address but one, in its /48 the prefix and ::35.
bool is_resolver_address(const PrivateNetworkInfo& network, const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    base::Ipv4Address resolver = network.ipv4_block;
    resolver.octets[2] |= 0x0F;
    resolver.octets[3] = RESOLVER_LAST_V4_OCTET;
    return *v4 == resolver;
  }
  // Reached only when the address is not IPv4, which is why v6() is used without a test.
  base::Ipv6Address resolver = network.ipv6_prefix;
  resolver.octets.back() = RESOLVER_LAST_V6_BYTE;
  return *address.v6() == resolver;
}

// The word has to be a whole last label: for a word "xyz", "a.xyz" matches and "axyz" does not.
// The size test comes first so that the index of the dot cannot fall below zero. Letters are
// compared as they stand, upper and lower case apart.
bool is_under_private_tld(std::string_view name) {
  return name == proto::PRIVATE_TLD ||
         (name.size() > proto::PRIVATE_TLD.size() && name.ends_with(proto::PRIVATE_TLD) &&
          name[name.size() - proto::PRIVATE_TLD.size() - 1] == '.');
}

// The answer to a question for a private name, from the map of the network where there is one.
base::Bytes answer_question(const ip::DnsQuestion& question,
                            const std::optional<proto::PeerMap>& map,
                            std::optional<base::Ipv4Address> block, std::uint64_t now_ms) {
  // Without a map this stays empty: a name under the private word then gets an answer without
  // addresses, any other name DNS_REFUSED.
  std::optional<ip::NameLookup> lookup;
  if (map) {
    lookup = ip::resolve_private_name(*map, block, question.qname, now_ms);
  }
  // Names under the private word that name no device exist here, without addresses.
  if ((!lookup || std::holds_alternative<ip::NoSuchName>(*lookup)) &&
      is_under_private_tld(question.qname)) {
    lookup = ip::NoAddresses{};
  }
  return ip::fit_answer(question, lookup ? ip::answer_with_addresses(question, *lookup)
                                         : ip::answer_with_code(question, ip::DNS_REFUSED));
}

} // namespace

// True means that the packet is used up, whether or not an answer was written; false sends it on
// along the other roads.
bool PacketState::answer_private_name(const ip::PacketFlow& flow, base::ByteView packet) const {
  if (!network_ || !is_resolver_address(*network_, flow.destination)) {
    return false;
  }
  if (flow.flow_key.kind == ip::ConversationKind::Tcp) {
    // Left to the roads below, which refuse it.
    return false;
  }
  const std::size_t headers = flow.destination.is_v4() ? IPV4_UDP_HEADERS : IPV6_UDP_HEADERS;
  if (flow.flow_key.kind != ip::ConversationKind::Udp || flow.kind != ip::PacketFlowKind::Plain ||
      flow.flow_key.to_port != DNS_PORT || packet.size() < headers) {
    // Anything else sent to the resolver, such as another UDP port or a packet too short for its
    // headers, ends here without an answer.
    return true;
  }
  const std::optional<base::Bytes> answer = std::visit(
      base::Overloaded{
          [](const ip::DnsReadyAnswer& ready) -> std::optional<base::Bytes> { return ready.bytes; },
          [&](const ip::DnsQuestion& question) -> std::optional<base::Bytes> {
            std::optional<proto::PeerMap> map;
            // Read for each question, so an answer follows the newest map.
            if (setup_.network_map) {
              map = setup_.network_map->current().value.peer_map;
            }
            return answer_question(question, map, helper_address_, setup_.clock.unix_time_ms());
          },
          [](const ip::DnsIgnored&) -> std::optional<base::Bytes> { return std::nullopt; },
      },
      ip::read_dns_question(packet.subspan(headers)));
  if (answer) {
    // The ends are swapped: the answer has to come from the very address and port that were asked,
    // or the asking program will not match it.
    const base::SocketAddress from{flow.destination, DNS_PORT, 0};
    const base::SocketAddress to{flow.source, flow.flow_key.from_port, 0};
    if (std::optional<base::Bytes> reply = ip::build_udp_packet(from, to, *answer)) {
      write_to_sink(std::move(*reply));
    }
  }
  return true;
}

// The road from a peer into this machine. Unreadable packets, those arriving before this machine
// has addresses, and plain UDP to a port in `dropped_udp_` vanish without an answer. The rest goes
// to the peer's talks or, through the rules on local ports, to the sink.
void PacketState::handle_peer_packet(const crypto::EndpointId& peer, base::Bytes bytes,
                                     ConnectionUse& use) {
  const base::ByteView packet(bytes);
  const std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow) {
    return;
  }
  if (!own_addresses_) {
    return;
  }
  const ip::DeviceAddresses& own = *own_addresses_;
  const ip::ConversationKind kind = flow->flow_key.kind;
  const std::uint16_t port = flow->flow_key.to_port;
  if (kind == ip::ConversationKind::Udp && flow->kind == ip::PacketFlowKind::Plain &&
      std::ranges::find(dropped_udp_, port) != dropped_udp_.end()) {
    return;
  }
  // The exit serves its users' DNS on its own address.
  const bool exit_dns = has_port(kind) && flow->kind == ip::PacketFlowKind::Plain &&
                        port == DNS_PORT && setup_.trust->peer_may_use_exit(peer);
  const bool for_this_machine = ip::is_address_of(flow->destination, own);
  auto entry = peers_.find(peer);
  if (entry == peers_.end()) {
    return;
  }
  // Traffic for other addresses, and DNS from a peer that may use the exit, bypasses the port
  // rules below and belongs to the talks. A peer without talks has it dropped.
  if (!for_this_machine || exit_dns) {
    // Held by a reference of its own: the talks write audit records on the way.
    if (const std::shared_ptr<Talks> talks = entry->second.talks) {
      talks->forward_packet(*flow, packet, for_this_machine);
    }
    return;
  }

  // A shared pointer of its own keeps the slot alive for the answers below, whatever happens to
  // the peer's entry meanwhile.
  const std::shared_ptr<CurrentPacketConnection> back = entry->second.current;
  const ip::ConversationDecision decision =
      ip::open_conversation(entry->second.open, *flow, entry->second.addresses, own,
                            entry->second.local_ports, setup_.clock.now());
  const bool udp = kind == ip::ConversationKind::Udp;
  switch (decision) {
  case ip::ConversationDecision::Opened:
    // Counted when a conversation opens, not for each packet; Continued goes straight on to
    // delivery.
    ++use.conversations;
    if (has_port(kind)) {
      note_network_use_once(peer, use.allowed, port, udp, proto::Outcome{proto::Outcome::Ok{}});
    }
    break;
  case ip::ConversationDecision::Continued:
    break;
  case ip::ConversationDecision::Blocked:
    if (has_port(kind)) {
      note_network_use_once(
          peer, use.refused, port, udp,
          proto::Outcome{proto::Outcome::Refused{std::string(NO_RULE_ALLOWS_IT)}});
    }
    // The peer gets an answer, so its program fails at once and need not wait for a timeout. Some
    // packets yield no refusal, and then nothing is sent.
    if (std::optional<base::Bytes> answer =
            ip::build_refusal(packet, ip::RefusalKind::Prohibited)) {
      back->send_packet(*answer);
    }
    return;
  case ip::ConversationDecision::NotHandled:
    return;
  }
  if (sink_) {
    // `packet` views `bytes` and is void after this move; the other branch may still read it
    // because nothing was moved there.
    sink_(std::move(bytes));
  } else if (std::optional<base::Bytes> answer =
                 ip::build_refusal(packet, ip::RefusalKind::HostUnreachable)) {
    back->send_packet(*answer);
  }
}

// The road out of this machine's adapter. Three ways are tried in order: the network's own
// resolver, a reply to a peer that connected here, and last a conversation this machine holds over
// a link. A packet that fits an earlier way never reaches the later ones.
void PacketState::route_adapter_packet(base::ByteView packet) {
  const std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow) {
    return;
  }
  if (answer_private_name(*flow, packet)) {
    return;
  }
  const std::optional<ip::DeviceAddresses>& own = own_addresses_;
  const bool syn = opens_tcp(*flow);
  const base::Clock::time_point now = setup_.clock.now();

  // A reply to a peer that connected here.
  if (!syn && own && ip::is_address_of(flow->source, *own)) {
    if (auto owner = address_map_.find(flow->destination); owner != address_map_.end()) {
      auto entry = peers_.find(owner->second);
      // All of this must hold: the peer is known, it has a connection, and the packet continues a
      // conversation the peer opened. Otherwise the packet is tried on the link road.
      if (entry != peers_.end() && entry->second.connection &&
          ip::check_answer(entry->second.open, *flow, now) == ip::ConversationDecision::Continued) {
        entry->second.connection->send_packet(packet);
        return;
      }
    }
  }

  // A conversation of this machine with another one, over the link towards it.
  const auto destination = destinations_.find(flow->destination);
  if (destination == destinations_.end() || !own) {
    // Only an attempt to open TCP is answered; other packets with no known destination are dropped
    // in silence.
    if (syn) {
      refuse_into_adapter(packet, ip::RefusalKind::Prohibited);
    }
    return;
  }
  // Copied: starting a link below may change the tables.
  const crypto::EndpointId device = destination->second.device;
  std::shared_ptr<PacketConnection> connected;
  std::optional<ip::RefusalKind> refusal;
  bool start = false;
  {
    // An existing link keeps its open conversations. Ports and addresses are filled in for a new
    // entry only, so this code does not refresh them on a later packet.
    auto [entry, added] = links_.try_emplace(device);
    LinkEntry& link = entry->second;
    if (added) {
      link.ports = setup_.trust->machine_for_peer(device).from_here;
      link.addresses = destination->second.addresses;
    }
    // The sides are the reverse of those in handle_peer_packet: here this machine is the source
    // and the linked machine's addresses and ports are the target.
    const ip::ConversationDecision decision =
        ip::open_conversation(link.open, *flow, *own, link.addresses, link.ports, now);
    if (decision == ip::ConversationDecision::Blocked) {
      refusal = ip::RefusalKind::Prohibited;
    } else if (decision == ip::ConversationDecision::NotHandled) {
      // Takes back the entry made just above, so that packets of no use leave nothing behind in
      // the table.
      if (added) {
        links_.erase(entry);
      }
      return;
    } else {
      // An idle link, or a failed one whose pause is over, starts connecting with this packet.
      const bool connect =
          std::visit(base::Overloaded{
                         [&](const LinkConnected& up) {
                           connected = up.connection;
                           return false;
                         },
                         [&](const LinkFailed& failed) {
                           // During the pause after a failure the sender hears at once that the
                           // host is unreachable. From the moment `until` is reached, a packet
                           // tries again.
                           if (now < failed.until) {
                             refusal = ip::RefusalKind::HostUnreachable;
                             return false;
                           }
                           return true;
                         },
                         [&](LinkConnecting& connecting) {
                           // When the queue is full, the newest packet is dropped and the older
                           // ones are kept.
                           if (connecting.queued.size() < LINK_QUEUE_PACKETS) {
                             connecting.queued.emplace_back(packet.begin(), packet.end());
                           }
                           return false;
                         },
                         [](const LinkIdle&) { return true; },
                     },
                     link.state);
      if (connect) {
        // Assigned after the visit, because doing it inside would destroy the alternative being
        // visited. This packet becomes the first in the queue.
        link.state = LinkConnecting{{base::Bytes(packet.begin(), packet.end())}};
        start = true;
      }
    }
  }
  // Done outside the block, where the reference into `links_` is no longer used, as these calls
  // may change the tables. A packet queued on a connecting link needs nothing more.
  if (connected) {
    connected->send_packet(packet);
  } else if (refusal) {
    refuse_into_adapter(packet, *refusal);
  } else if (start && !(setup_.start_link && setup_.start_link(shared_from_this(), device))) {
    // Without a starter, or with one that returns false, no task would ever move the link out of
    // LinkConnecting.
    mark_link_failed(device);
  }
}

// The road from a link into this machine. It lets in only packets that continue a conversation
// this machine opened, so the other machine cannot start one over a link made from here.
void PacketState::deliver_link_packet(const crypto::EndpointId& machine, base::ByteView packet) {
  const std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow || !own_addresses_ || !ip::is_address_of(flow->destination, *own_addresses_)) {
    return;
  }
  auto entry = links_.find(machine);
  // The source has to be one of the linked machine's own addresses, so it cannot send in the name
  // of another.
  if (entry == links_.end() || !ip::is_address_of(flow->source, entry->second.addresses) ||
      flow->source.family() != flow->destination.family() ||
      ip::check_answer(entry->second.open, *flow, setup_.clock.now()) !=
          ip::ConversationDecision::Continued) {
    return;
  }
  // Copied, because the view may point into the buffer of the link's DatagramJoiner, which the
  // next datagram can overwrite.
  write_to_sink(base::Bytes(packet.begin(), packet.end()));
}

} // namespace quorvel::agent

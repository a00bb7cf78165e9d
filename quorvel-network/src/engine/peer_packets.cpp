// The way in: packets from peers to the adapter.
#include "quorvel/network/engine/engine.h"

#include "quorvel/network/engine/datagram_joiner.h"

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/packet_flow.h"
#include "quorvel/ip/pipes/datagram_halves.h"

namespace quorvel::network {
namespace {

// An ICMPv4 network unreachable or an ICMPv6 no route to destination.
bool is_network_unreachable(base::ByteView packet) {
  if (packet.empty()) {
    return false;
  }
  if ((packet[0] >> 4) == 4) {
    // The type sits at byte 20, right after a 20-byte IPv4 header, and the code at byte 21, hence
    // the minimum of 22 bytes.
    return packet.size() >= 22 && packet[20] == 3 && packet[21] == 0;
  }
  // The fixed IPv6 header takes 40 bytes, which puts type and code at 40 and 41.
  return packet.size() >= 42 && packet[40] == 1 && packet[41] == 0;
}

// Marks the quoted destination unreachable through this peer when the error answers a flow
// that another machine could carry and that got no answer yet.
void note_unreachable_locked(PeerFlows& flows, const ip::PacketFlow& flow,
                             base::Clock::time_point now) {
  // For an error the flow key is that of the quoted packet, so its destination is the address this
  // device tried to reach, not the sender of the error.
  const ip::ConversationKey& quoted = flow.flow_key;
  const base::IpAddress& destination = quoted.to;
  // At the limit a new destination gets no mark, but one already marked can still be renewed.
  if (flows.unreachable.size() >= MAX_UNREACHABLE_MARKS &&
      !flows.unreachable.contains(destination)) {
    return;
  }
  if (!flows.watched.contains(quoted)) {
    return;
  }
  // For UDP being watched is enough. Other kinds also need a conversation in the table that is
  // still unanswered, so a late error cannot end one that already works.
  if (quoted.kind != ip::ConversationKind::Udp) {
    const ip::Conversation* conversation = flows.conversations.find(quoted);
    if (conversation == nullptr || conversation->answered) {
      return;
    }
  }
  // quoted refers into flow and not into either container, so it stays valid through both
  // removals. The conversation is forgotten so that a later packet has to open it afresh.
  flows.watched.erase(quoted);
  forget_conversation_locked(flows, quoted);
  flows.unreachable[destination] = now + UNREACHABLE_MARK_TIME;
}

} // namespace

// The packet must parse, be addressed to this device and continue a conversation already in the
// table, so a peer cannot open one by sending first. A refused packet leaves last_used as it was.
bool admit_peer_packet(base::ByteView packet, PeerFlows& flows, base::Clock::time_point now) {
  const std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow) {
    return false;
  }
  std::lock_guard lock(flows.mu);
  if (!ip::is_address_of(flow->destination, flows.own)) {
    return false;
  }
  if (ip::check_answer(flows.conversations, *flow, now) != ip::ConversationDecision::Continued) {
    return false;
  }
  flows.last_used = now;
  // The mark is a side effect; the error itself is still admitted and so reaches the adapter.
  if (flow->kind == ip::PacketFlowKind::Error && is_network_unreachable(packet)) {
    note_unreachable_locked(flows, *flow, now);
  }
  return true;
}

void deliver_peer_packet(base::Bytes packet, PeerFlows& flows, const ip::NetPipeLink& adapter,
                         base::Clock::time_point now) {
  if (admit_peer_packet(packet, flows, now)) {
    ip::send_packet_to_net_pipe(adapter, std::move(packet));
  }
}

// Loops until the link ends and then reports Disconnected with the same link, so the receiver of
// the event can tell which link it concerns. The shared pointers keep link and flows alive across
// each wait, while the clock must outlive the coroutine.
boost::asio::awaitable<base::Result<EngineEvent>>
receive_from_peer_link(std::shared_ptr<Link> link, std::shared_ptr<PeerFlows> flows,
                       ip::NetPipeLink adapter, crypto::EndpointId peer, base::Clock& clock) {
  DatagramJoiner joiner;
  for (;;) {
    std::variant<std::vector<base::Bytes>, LinkEnd> read =
        co_await link->connection->read_datagrams();
    if (auto* end = std::get_if<LinkEnd>(&read)) {
      co_return EngineEvent{EngineEvent::Disconnected{std::move(*end), link, peer}};
    }
    // The datagrams of one read go to the adapter as one run.
    std::vector<base::Bytes>& datagrams = std::get<std::vector<base::Bytes>>(read);
    std::vector<base::Bytes> admitted;
    admitted.reserve(datagrams.size());
    // One reading of the clock serves the whole batch.
    const base::Clock::time_point now = clock.now();
    for (base::Bytes& datagram : datagrams) {
      // An empty result means this datagram completed no packet, so the loop moves on to the next
      // one.
      std::optional<base::ByteView> packet = joiner.take(datagram);
      if (!packet) {
        continue;
      }
      // Counted before admission, so refused packets are part of the total.
      link->received_bytes += packet->size();
      if (admit_peer_packet(*packet, *flows, now)) {
        admitted.push_back(ip::take_packet(datagram, *packet));
      }
    }
    ip::send_packets_to_net_pipe(adapter, std::move(admitted));
  }
}

} // namespace quorvel::network

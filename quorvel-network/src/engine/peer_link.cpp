/*
 * Sends packets to a peer, sets the pauses between attempts and keeps track of open conversations.
 * A packet leaves at once or, during a pass, waits in a run for its link until send_all sends
 * whole packets together and passes the others to the splitting path. Conversations live in a
 * table, with a set of keys beside it that can be walked. Functions ending in _locked work on both
 * and need the caller to hold flows.mu.
 */
#include "quorvel/network/engine/peer_link.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel::network {
namespace {

bool is_recent_tcp(const ip::ConversationKey& key, const ip::Conversation& conversation,
                   base::Clock::time_point now) {
  if (key.kind != ip::ConversationKind::Tcp || !conversation.answered || conversation.closing) {
    return false;
  }
  // A last_seen ahead of now counts as recent; this can occur because the caller reads now before
  // it takes the lock.
  return now < conversation.last_seen || now - conversation.last_seen < ip::TCP_ANSWERED_LIFETIME;
}

} // namespace

PeerEntry new_peer_entry(const ip::DeviceAddresses& own, const ip::DeviceAddresses& peer,
                         base::Clock::time_point now) {
  PeerEntry entry;
  // With retry_after at now, a new peer starts without a wait.
  entry.retry_after = now;
  entry.flows = std::make_shared<PeerFlows>();
  entry.flows->last_used = now;
  entry.flows->own = own;
  entry.flows->peer = peer;
  return entry;
}

// Doubles from 30 seconds up to a ceiling of 300: 0 earlier tries give 30, 3 give 240, and 4 would
// give 480 but are cut to 300. Capping the shift at 8 keeps a large count from shifting past the
// width of the integer.
std::chrono::seconds retry_pause(std::uint32_t previous_tries) {
  const std::uint32_t shift = std::min<std::uint32_t>(previous_tries, 8);
  return std::min(std::chrono::seconds(30) * (1u << shift), std::chrono::seconds(300));
}

// Doubles from 500 milliseconds and levels off at the fourth step: 0 gives 500, 3 gives 4000, and
// 4 or more give 8000.
std::chrono::milliseconds reconnect_pause(std::uint32_t reconnects) {
  return std::chrono::milliseconds(500) * (1u << std::min<std::uint32_t>(reconnects, 4));
}

bool peer_recently_used(PeerFlows& flows, base::Clock::time_point now) {
  std::lock_guard lock(flows.mu);
  return std::any_of(flows.keys.begin(), flows.keys.end(), [&](const ip::ConversationKey& key) {
    // A key can outlast its conversation in the table, so a failed lookup simply counts as not in
    // use.
    const ip::Conversation* conversation = flows.conversations.find(key);
    return conversation != nullptr && is_recent_tcp(key, *conversation, now);
  });
}

void send_packet_over_link(Link& link, base::Bytes packet) {
  const std::size_t largest = link.connection->max_datagram_size();
  if (largest == 0) {
    return;
  }
  // Read before the packet is moved away. The byte count covers the packet once, without datagram
  // heads, even when it is split.
  const std::size_t size = packet.size();
  ip::PacketDatagrams datagrams;
  {
    // The lock covers the shared split counter and is released before sending, so other senders on
    // this link are not held up by the sends.
    std::lock_guard lock(link.split_mu);
    datagrams = ip::split_into_datagrams(link.split_counter, std::move(packet), largest);
  }
  if (datagrams.empty()) {
    return;
  }
  link.sent_bytes += size;
  for (base::Bytes& datagram : datagrams) {
    link.connection->send_datagram(std::move(datagram));
  }
}

// Outside a pass the packet is sent directly. Inside one it joins its link's run, which keeps
// packets of one link in order and holds a shared pointer so the link stays alive until send_all.
void LinkRuns::send(const std::shared_ptr<Link>& link, base::Bytes packet) {
  if (!in_pass_) {
    send_packet_over_link(*link, std::move(packet));
    return;
  }
  auto run =
      std::find_if(runs_.begin(), runs_.end(), [&](const Run& held) { return held.link == link; });
  if (run == runs_.end()) {
    run = runs_.insert(runs_.end(), Run{link, {}});
  }
  run->packets.push_back(std::move(packet));
}

void LinkRuns::send_all() {
  in_pass_ = false;
  for (Run& run : runs_) {
    Link& link = *run.link;
    const std::size_t largest = link.connection->max_datagram_size();
    // The packets of such a link are not kept for later; clearing the runs at the end drops them.
    if (largest == 0) {
      continue;
    }
    ip::in_runs_of_whole(
        std::span(run.packets), largest,
        [&](std::span<const base::Bytes> whole) {
          link.connection->send_whole_packets(whole);
          std::size_t bytes = 0;
          for (const base::Bytes& packet : whole) {
            bytes += packet.size();
          }
          link.sent_bytes += bytes;
        },
        [&](base::Bytes& packet) { send_packet_over_link(link, std::move(packet)); });
  }
  runs_.clear();
}

// The table can lose conversations without the key set being told, so each held key is looked up
// during the trim and only those without a conversation go.
void note_conversation_locked(PeerFlows& flows, const ip::ConversationKey& key) {
  // The mirror of keys is trimmed once it grows well past the table.
  if (flows.keys.size() > 2 * ip::MAX_CONVERSATIONS) {
    std::erase_if(flows.keys, [&](const ip::ConversationKey& held) {
      return flows.conversations.find(held) == nullptr;
    });
  }
  flows.keys.insert(key);
}

void forget_conversation_locked(PeerFlows& flows, const ip::ConversationKey& key) {
  if (flows.conversations.find(key) == nullptr) {
    flows.keys.erase(key);
    return;
  }
  // The table forgets a conversation when a packet that would open it is refused.
  ip::PacketFlow opener;
  opener.flow_key = key;
  opener.opens = true;
  opener.source = key.from;
  opener.destination = key.to;
  // Both sides are filled from the key itself, which leaves the empty port list as the ground for
  // refusal. The ends of a key must share one address family, since only from is tested before to
  // is dereferenced.
  ip::DeviceAddresses from;
  ip::DeviceAddresses to;
  if (const base::Ipv4Address* v4 = key.from.v4()) {
    from.v4 = *v4;
    to.v4 = *key.to.v4();
  } else {
    from.v6 = *key.from.v6();
    to.v6 = *key.to.v6();
  }
  (void)ip::open_conversation(flows.conversations, opener, from, to, {}, base::Clock::time_point{});
  flows.keys.erase(key);
}

// The packet's own destination is used as the permitted one, with ports 0 to 65535, so a
// conversation can open to an address beyond the peer itself. The source is still judged against
// flows.own.
ip::ConversationDecision open_carried_conversation_locked(PeerFlows& flows,
                                                          const ip::PacketFlow& flow,
                                                          base::Clock::time_point now) {
  static constexpr std::array<proto::PortRange, 1> ALL_PORTS{proto::PortRange{0, 65535}};
  ip::DeviceAddresses to;
  if (const base::Ipv4Address* v4 = flow.destination.v4()) {
    to.v4 = *v4;
  } else {
    to.v6 = *flow.destination.v6();
  }
  const ip::ConversationDecision decision =
      ip::open_conversation(flows.conversations, flow, flows.own, to, ALL_PORTS, now);
  if (decision == ip::ConversationDecision::Opened) {
    note_conversation_locked(flows, flow.flow_key);
  }
  return decision;
}

} // namespace quorvel::network

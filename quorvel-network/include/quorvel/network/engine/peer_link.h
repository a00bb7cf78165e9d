#pragma once
// What the engine keeps for each peer: the flows shared with the peer's receive task, the
// state of its link and the link itself.
//
//   Down ──packet──► Connecting ──connected──► Linked
//    ▲                   │ failed, 15 s              │ ended
//    │                   ▼                           ▼
//    └─── 3 s ─────── Settling ◄──── peer closed ────┘ (other endings: Down)
//
// A Settling peer answers packets with its refusal until `until`; after that it is treated as
// Down. Only the engine's main loop changes these states.

#include "quorvel/network/engine/peer_connection.h"

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <variant>
#include <vector>

namespace quorvel::network {

inline constexpr std::size_t CONNECTING_QUEUE_PACKETS = 64;
inline constexpr std::chrono::seconds CONNECT_LIMIT{15};
// The idle timeout a link's connection sets for itself; the node's other connections keep the
// endpoint's. QUIC settles on the shorter of both ends' values, so the peer's end needs nothing.
inline constexpr std::chrono::seconds LINK_IDLE_TIMEOUT{15};
inline constexpr std::chrono::seconds SETTLE_TIME{3};
inline constexpr std::size_t MAX_UNREACHABLE_MARKS = 1000;
inline constexpr std::chrono::seconds UNREACHABLE_MARK_TIME{60};

// How a packet that cannot be carried is answered toward the adapter.
enum class RefusalCode : std::uint8_t {
  Prohibited = 0,  // ICMP administratively prohibited, a reset for TCP
  Unreachable = 1, // ICMP host unreachable
  PortClosed = 2,  // ICMP port unreachable, a reset for TCP
};

// One peer's conversations and marks, shared by the way out (the main loop) and the peer's
// receive task. Every field is guarded by `mu`.
struct PeerFlows {
  std::mutex mu;
  base::Clock::time_point last_used;
  ip::ConversationTable conversations;
  // Flows sent to this peer while another machine could have carried them.
  std::unordered_set<ip::ConversationKey, ip::ConversationKeyHash> watched;
  // Destinations this peer reported as unreachable, until when.
  std::map<base::IpAddress, base::Clock::time_point> unreachable;
  ip::DeviceAddresses own;
  ip::DeviceAddresses peer;
  // The keys of every conversation put into the table; some may have left it since.
  std::unordered_set<ip::ConversationKey, ip::ConversationKeyHash> keys;
};

// A link that is up; shared by the peer's entry and its receive task.
struct Link {
  explicit Link(std::shared_ptr<PeerConnection> connection) : connection(std::move(connection)) {}
  std::shared_ptr<PeerConnection> connection;
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::mutex split_mu;
  std::uint16_t split_counter = 0; // guarded by split_mu
};

struct LinkDown {};
struct LinkConnecting {
  std::deque<base::Bytes> queue;
  base::Clock::time_point since;
};
struct LinkUp {
  std::shared_ptr<Link> link;
};
struct LinkSettling {
  base::Clock::time_point until;
  RefusalCode refusal = RefusalCode::Unreachable;
};
using LinkState = std::variant<LinkDown, LinkConnecting, LinkUp, LinkSettling>;

struct PeerEntry {
  LinkState state = LinkDown{};
  std::uint32_t tries = 0;
  base::Clock::time_point retry_after;
  std::shared_ptr<PeerFlows> flows;
  std::uint32_t reconnects = 0;
};

// A new entry in state Down whose flows hold the two address pairs.
PeerEntry new_peer_entry(const ip::DeviceAddresses& own, const ip::DeviceAddresses& peer,
                         base::Clock::time_point now);

// How long a peer is passed over after its n-th failed attempt in a row (n = tries before it):
// 30 s doubled per try, at most 300 s.
std::chrono::seconds retry_pause(std::uint32_t previous_tries);
// The pause before the reconnect that follows `reconnects` earlier ones: 0.5 s doubled, at most
// 8 s.
std::chrono::milliseconds reconnect_pause(std::uint32_t reconnects);

// Whether a TCP conversation through the peer that was answered and is not closing was used
// within the last 86,400 s. Takes the flows' lock.
bool peer_recently_used(PeerFlows& flows, base::Clock::time_point now);

// Sends one packet over `link` as one datagram or two halves; dropped when the connection
// takes no datagrams or even a half does not fit. A whole packet leaves in its own buffer.
void send_packet_over_link(Link& link, base::Bytes packet);

// The packets for links that are up, kept in their order for each link while a pass over the
// adapter's waiting packets routes them, and handed to each link's connection as one run of
// datagrams when the pass ends. A TCP burst read from the adapter at once then takes one turn
// of the connection's queue, a lock the endpoint's thread takes too, not one a packet. Outside
// a pass a packet goes at once. The engine's loop alone uses it.
class LinkRuns {
public:
  // While a pass lives, `send` keeps the packets; its end sends them all.
  class Pass {
  public:
    explicit Pass(LinkRuns& runs) : runs_(runs) { runs_.in_pass_ = true; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { runs_.send_all(); }

  private:
    LinkRuns& runs_;
  };

  // Sends `packet` over `link` as `send_packet_over_link` does, at once or at the pass's end.
  void send(const std::shared_ptr<Link>& link, base::Bytes packet);

private:
  struct Run {
    std::shared_ptr<Link> link;
    std::vector<base::Bytes> packets;
  };

  void send_all();

  bool in_pass_ = false;
  // A pass meets few links: looked through in order.
  std::vector<Run> runs_;
};

} // namespace quorvel::network

namespace quorvel::network {

// The conversation table as the engine uses it, on top of the table's own checks. Each needs
// the flows' lock held.

// Removes the conversation of `key`, if the table holds one.
void forget_conversation_locked(PeerFlows& flows, const ip::ConversationKey& key);
// A packet toward an address the peer carries on (a subnet or the internet): refreshes the
// live conversation of `flow` (Continued) or opens one (Opened).
ip::ConversationDecision open_carried_conversation_locked(PeerFlows& flows,
                                                          const ip::PacketFlow& flow,
                                                          base::Clock::time_point now);
// Every conversation key the table may hold, for the passes that look at all of them.
void note_conversation_locked(PeerFlows& flows, const ip::ConversationKey& key);

} // namespace quorvel::network

#pragma once
// The conversations a device has open with its peers, and what they let through.
//
// A packet from device A to device B may open a conversation when B's rules allow its port;
// packets coming back are let through only within a conversation that is still alive. How
// long one lives depends on its kind and state:
//
//     TCP, answered and not closing   86400 s
//     TCP, unanswered or closing        120 s
//     UDP                               180 s
//     ICMP echo                          30 s
//
// measured in whole seconds since its last packet. A clock that reads earlier than the last
// packet keeps the conversation alive rather than ending it.
//
// The table holds at most `MAX_CONVERSATIONS` in normal use: before an insertion into a full
// table the conversations whose time is up go, and if it is still full, the
// `CONVERSATIONS_PRUNED` least recently used.
//
// The table has no lock; its owner serialises the calls.

#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

namespace quorvel::ip {

inline constexpr std::size_t MAX_CONVERSATIONS = 8192;
inline constexpr std::size_t CONVERSATIONS_PRUNED = 1024;

inline constexpr std::chrono::seconds TCP_ANSWERED_LIFETIME{86400};
inline constexpr std::chrono::seconds TCP_UNANSWERED_LIFETIME{120};
inline constexpr std::chrono::seconds UDP_LIFETIME{180};
inline constexpr std::chrono::seconds ECHO_LIFETIME{30};

struct Conversation {
  base::Clock::time_point last_seen;
  bool answered = false; // a packet came back
  bool closing = false;  // a TCP FIN or RST was seen; never cleared
};

enum class ConversationDecision : std::uint8_t {
  Continued = 0,  // the packet belongs to a live conversation
  Opened = 1,     // the packet opened a conversation
  Blocked = 2,    // the receiver's rules do not allow it
  NotHandled = 3, // nothing lets it through
};

struct ConversationKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const ConversationKey& key) const;
};

// A table with a random hash seed, so that a peer cannot choose keys that collide.
class ConversationTable {
public:
  ConversationTable();

  std::size_t size() const { return conversations_.size(); }
  // The conversation of `key`, alive or not.
  const Conversation* find(const ConversationKey& key) const;

private:
  using Map = std::unordered_map<ConversationKey, Conversation, ConversationKeyHash>;

  friend ConversationDecision open_conversation(ConversationTable&, const PacketFlow&,
                                                const DeviceAddresses&, const DeviceAddresses&,
                                                std::span<const proto::PortRange>,
                                                base::Clock::time_point);
  friend ConversationDecision check_answer(ConversationTable&, const PacketFlow&,
                                           base::Clock::time_point);
  friend void expire_conversations(ConversationTable&, base::Clock::time_point);
  friend void prune_conversations(ConversationTable&, base::Clock::time_point);

  Map conversations_;
};

// How long a conversation of this kind and state lives after its last packet.
std::chrono::seconds conversation_lifetime(ConversationKind kind, const Conversation& conversation);

bool conversation_is_alive(const ConversationTable& table, const ConversationKey& key,
                           base::Clock::time_point now);

// A packet from `sender` to `receiver`, with the receiver's allowed ports (inclusive ranges;
// any range at all allows ICMP echo). An error flow is let through when it answers a live
// conversation that the sender opened towards the receiver; a new conversation is opened only
// for a packet that may open one and whose port is allowed. A refused port also ends the
// conversation of its key.
ConversationDecision open_conversation(ConversationTable& table, const PacketFlow& flow,
                                       const DeviceAddresses& sender,
                                       const DeviceAddresses& receiver,
                                       std::span<const proto::PortRange> allowed,
                                       base::Clock::time_point now);

// A packet travelling back: `Continued` when it answers a live conversation, which it marks
// answered; an ICMP error counts when it comes from where the packet it quotes went and that
// packet's conversation is alive. An echo request never answers anything.
ConversationDecision check_answer(ConversationTable& table, const PacketFlow& flow,
                                  base::Clock::time_point now);

// Removes every conversation whose time is up.
void expire_conversations(ConversationTable& table, base::Clock::time_point now);

// Makes room for one more conversation in a full table (see above).
void prune_conversations(ConversationTable& table, base::Clock::time_point now);

} // namespace quorvel::ip

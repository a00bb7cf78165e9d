#include "quorvel/ip/packets/conversation_table.h"

#include <algorithm>
#include <random>
#include <vector>

namespace quorvel::ip {
namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

std::uint64_t mix_address(std::uint64_t h, const base::IpAddress& address) {
  h = mix(h, address.is_v4() ? 4 : 6);
  for (std::uint8_t byte : address.octets()) {
    h = mix(h, byte);
  }
  return h;
}

bool is_alive(ConversationKind kind, const Conversation& conversation,
              base::Clock::time_point now) {
  if (now < conversation.last_seen) {
    return true;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - conversation.last_seen);
  return elapsed < conversation_lifetime(kind, conversation);
}

bool port_allowed(const ConversationKey& key, std::span<const proto::PortRange> allowed) {
  if (key.kind == ConversationKind::IcmpEcho) {
    return !allowed.empty();
  }
  return std::any_of(allowed.begin(), allowed.end(), [&](const proto::PortRange& range) {
    return range.first <= key.to_port && key.to_port <= range.last;
  });
}

void note_tcp_end(Conversation& conversation, const PacketFlow& flow) {
  if (flow.flow_key.kind == ConversationKind::Tcp && flow.ends_tcp()) {
    conversation.closing = true;
  }
}

} // namespace

std::size_t ConversationKeyHash::operator()(const ConversationKey& key) const {
  std::uint64_t h = mix_address(seed, key.from);
  h = mix_address(h, key.to);
  h = mix(h, std::uint64_t{key.from_port} << 24 | std::uint64_t{key.to_port} << 8 |
                 static_cast<std::uint8_t>(key.kind));
  return static_cast<std::size_t>(h);
}

ConversationTable::ConversationTable() {
  std::random_device random;
  const std::uint64_t seed = std::uint64_t{random()} << 32 | random();
  conversations_ = Map(16, ConversationKeyHash{seed});
}

const Conversation* ConversationTable::find(const ConversationKey& key) const {
  auto found = conversations_.find(key);
  return found == conversations_.end() ? nullptr : &found->second;
}

std::chrono::seconds conversation_lifetime(ConversationKind kind,
                                           const Conversation& conversation) {
  switch (kind) {
  case ConversationKind::Tcp:
    return conversation.answered && !conversation.closing ? TCP_ANSWERED_LIFETIME
                                                          : TCP_UNANSWERED_LIFETIME;
  case ConversationKind::Udp:
    return UDP_LIFETIME;
  case ConversationKind::IcmpEcho:
    return ECHO_LIFETIME;
  }
  return ECHO_LIFETIME;
}

bool conversation_is_alive(const ConversationTable& table, const ConversationKey& key,
                           base::Clock::time_point now) {
  const Conversation* conversation = table.find(key);
  return conversation != nullptr && is_alive(key.kind, *conversation, now);
}

ConversationDecision open_conversation(ConversationTable& table, const PacketFlow& flow,
                                       const DeviceAddresses& sender,
                                       const DeviceAddresses& receiver,
                                       std::span<const proto::PortRange> allowed,
                                       base::Clock::time_point now) {
  if (!is_address_of(flow.source, sender) || !is_address_of(flow.destination, receiver)) {
    return ConversationDecision::NotHandled;
  }
  switch (flow.kind) {
  case PacketFlowKind::Error:
    // The sender reports about a packet that the receiver sent it, within a conversation the
    // sender opened.
    return conversation_is_alive(table, flow.flow_key.reversed(), now)
               ? ConversationDecision::Continued
               : ConversationDecision::NotHandled;
  case PacketFlowKind::Plain:
    break;
  }
  if (!flow.opens) {
    return ConversationDecision::NotHandled;
  }
  if (!port_allowed(flow.flow_key, allowed)) {
    table.conversations_.erase(flow.flow_key);
    return ConversationDecision::Blocked;
  }
  auto found = table.conversations_.find(flow.flow_key);
  if (found != table.conversations_.end() && is_alive(flow.flow_key.kind, found->second, now)) {
    found->second.last_seen = now;
    note_tcp_end(found->second, flow);
    return ConversationDecision::Continued;
  }
  prune_conversations(table, now);
  Conversation opened{now, false, false};
  note_tcp_end(opened, flow);
  table.conversations_.insert_or_assign(flow.flow_key, opened);
  return ConversationDecision::Opened;
}

ConversationDecision check_answer(ConversationTable& table, const PacketFlow& flow,
                                  base::Clock::time_point now) {
  switch (flow.kind) {
  case PacketFlowKind::Error:
    // The report must come from where the quoted packet went.
    if (flow.flow_key.to != flow.source) {
      return ConversationDecision::NotHandled;
    }
    return conversation_is_alive(table, flow.flow_key, now) ? ConversationDecision::Continued
                                                            : ConversationDecision::NotHandled;
  case PacketFlowKind::Plain:
    break;
  }
  if (flow.flow_key.kind == ConversationKind::IcmpEcho && flow.opens) {
    return ConversationDecision::NotHandled;
  }
  const ConversationKey key = flow.flow_key.reversed();
  auto found = table.conversations_.find(key);
  if (found == table.conversations_.end() || !is_alive(key.kind, found->second, now)) {
    return ConversationDecision::NotHandled;
  }
  found->second.last_seen = now;
  found->second.answered = true;
  note_tcp_end(found->second, flow);
  return ConversationDecision::Continued;
}

void expire_conversations(ConversationTable& table, base::Clock::time_point now) {
  std::erase_if(table.conversations_,
                [&](const auto& entry) { return !is_alive(entry.first.kind, entry.second, now); });
}

void prune_conversations(ConversationTable& table, base::Clock::time_point now) {
  if (table.conversations_.size() < MAX_CONVERSATIONS) {
    return;
  }
  expire_conversations(table, now);
  if (table.conversations_.size() < MAX_CONVERSATIONS) {
    return;
  }
  std::vector<std::pair<base::Clock::time_point, ConversationKey>> by_age;
  by_age.reserve(table.conversations_.size());
  for (const auto& [key, conversation] : table.conversations_) {
    by_age.emplace_back(conversation.last_seen, key);
  }
  const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(CONVERSATIONS_PRUNED);
  std::nth_element(by_age.begin(), cut, by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = by_age.begin(); it != cut; ++it) {
    table.conversations_.erase(it->second);
  }
}

} // namespace quorvel::ip

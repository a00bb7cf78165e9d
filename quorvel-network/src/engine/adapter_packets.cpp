// The way out: packets from the adapter to peers.
#include "quorvel/network/engine/engine.h"

#include "quorvel/network/dns_transport/dns_over_tcp.h"
#include "quorvel/network/engine/routes.h"
#include "quorvel/network/resolver/answering.h"

#include "quorvel/ip/names/private_dns.h"
#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/exit_destination.h"
#include "quorvel/ip/packets/packet_building.h"
#include "quorvel/ip/packets/packet_flow.h"
#include "quorvel/ip/packets/refusal.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>
#include <array>

namespace quorvel::network {
namespace {

constexpr std::chrono::seconds QUICK_CONNECT{4};

ip::RefusalKind refusal_kind(RefusalCode code) {
  switch (code) {
  case RefusalCode::Prohibited:
    return ip::RefusalKind::Prohibited;
  case RefusalCode::Unreachable:
    return ip::RefusalKind::HostUnreachable;
  case RefusalCode::PortClosed:
    return ip::RefusalKind::PortUnreachable;
  }
  return ip::RefusalKind::Prohibited;
}

// Whether the packet left through the node's own socket bound to `own`. Its IPv6 socket takes
// only IPv6 and each socket has a port of its own, so a program's IPv4 socket may well have the
// port of the IPv6 one, and a socket bound to one address leaves the port free on the others.
bool is_from_socket(const base::SocketAddress& own, const ip::PacketFlow& flow) {
  return flow.flow_key.from_port == own.port && flow.source.is_v4() == own.ip.is_v4() &&
         (own.ip.is_unspecified() || own.ip == flow.source);
}

bool lies_in_private_network(const proto::NetworkRanges& ranges, const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return proto::same_prefix(v4->octets, ranges.v4.octets, 20);
  }
  return proto::same_prefix(address.v6()->octets, ranges.v6.octets, 48);
}

ExitChoice exit_choice(const Engine& engine) {
  return engine.exit_setting ? engine.exit_setting->current().value.choice : ExitChoice{};
}

PeerEntry& peer_entry_for(Engine& engine, const crypto::EndpointId& id,
                          base::Clock::time_point now) {
  auto found = engine.peers.find(id);
  if (found != engine.peers.end()) {
    return found->second;
  }
  const proto::PeerMap& map = *engine.map;
  ip::DeviceAddresses peer{std::nullopt, proto::private_ipv6_address(map.ranges, id)};
  if (const proto::Peer* device = find_map_device(map, id)) {
    peer.v4 = device->v4;
  }
  return engine.peers.emplace(id, new_peer_entry(device_addresses(map, map.me), peer, now))
      .first->second;
}

bool destination_not_marked_unreachable(PeerFlows& flows, const base::IpAddress& destination,
                                        base::Clock::time_point now) {
  std::lock_guard lock(flows.mu);
  auto mark = flows.unreachable.find(destination);
  return mark == flows.unreachable.end() || !(mark->second > now);
}

// How a candidate of a route stands, for the choice below.
struct CandidateRank {
  enum class Kind { Linked, Down, Connecting, Settling } kind = Kind::Down;
  base::Clock::duration connecting_for{};
  bool released = false;
};

CandidateRank candidate_link_rank(const PeerEntry& entry, base::Clock::time_point now,
                                  bool single) {
  CandidateRank rank;
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, LinkUp>) {
          rank.kind = CandidateRank::Kind::Linked;
        } else if constexpr (std::is_same_v<State, LinkDown>) {
          rank.kind = CandidateRank::Kind::Down;
        } else if constexpr (std::is_same_v<State, LinkConnecting>) {
          rank.kind = CandidateRank::Kind::Connecting;
          rank.connecting_for = now < state.since ? base::Clock::duration{} : now - state.since;
        } else {
          rank.kind = CandidateRank::Kind::Settling;
          rank.released = !(now < (single ? state.until : entry.retry_after));
        }
      },
      entry.state);
  return rank;
}

// The first pass that finds a candidate wins: linked; connecting briefly or down; settled;
// connecting.
std::optional<std::size_t> choose_candidate(const std::vector<CandidateRank>& ranks) {
  using Kind = CandidateRank::Kind;
  const std::array<std::function<bool(const CandidateRank&)>, 4> passes{
      [](const CandidateRank& r) { return r.kind == Kind::Linked; },
      [](const CandidateRank& r) {
        return r.kind == Kind::Down ||
               (r.kind == Kind::Connecting && r.connecting_for < QUICK_CONNECT);
      },
      [](const CandidateRank& r) { return r.kind == Kind::Settling && r.released; },
      [](const CandidateRank& r) { return r.kind == Kind::Connecting; },
  };
  for (const auto& pass : passes) {
    auto found = std::find_if(ranks.begin(), ranks.end(), pass);
    if (found != ranks.end()) {
      return static_cast<std::size_t>(found - ranks.begin());
    }
  }
  return std::nullopt;
}

enum class Verdict { Live, New, Refused, Drop };

Verdict verdict_of(ip::ConversationDecision decision) {
  switch (decision) {
  case ip::ConversationDecision::Continued:
    return Verdict::Live;
  case ip::ConversationDecision::Opened:
    return Verdict::New;
  case ip::ConversationDecision::Blocked:
    return Verdict::Refused;
  case ip::ConversationDecision::NotHandled:
    return Verdict::Drop;
  }
  return Verdict::Drop;
}

// An ICMP error goes on only for a conversation still alive the other way.
Verdict error_verdict_locked(const PeerFlows& flows, const ip::PacketFlow& flow,
                             base::Clock::time_point now) {
  return ip::conversation_is_alive(flows.conversations, flow.flow_key.reversed(), now)
             ? Verdict::Live
             : Verdict::Drop;
}

// Refuses what the conversations turned away; true where the packet goes on to its peer.
bool goes_on(const Engine& engine, Verdict verdict, base::ByteView packet) {
  switch (verdict) {
  case Verdict::Refused:
    refuse_packet(engine, packet, RefusalCode::Prohibited);
    return false;
  case Verdict::Drop:
    return false;
  case Verdict::Live:
  case Verdict::New:
    return true;
  }
  return false;
}

void send_through_exit(Engine& engine, const crypto::EndpointId& exit, const ip::PacketFlow& flow,
                       base::Bytes packet) {
  const base::Clock::time_point now = engine.clock->now();
  const ip::DeviceAddresses own = device_addresses(*engine.map, engine.map->me);
  if (!ip::is_address_of(flow.source, own)) {
    return;
  }
  PeerEntry& entry = peer_entry_for(engine, exit, now);
  Verdict verdict = Verdict::Drop;
  {
    PeerFlows& flows = *entry.flows;
    std::lock_guard lock(flows.mu);
    flows.last_used = now;
    if (flow.kind == ip::PacketFlowKind::Error) {
      verdict = error_verdict_locked(flows, flow, now);
    } else if (flow.flow_key.kind == ip::ConversationKind::IcmpEcho && flow.opens) {
      forget_conversation_locked(flows, flow.flow_key);
      verdict = Verdict::Refused;
    } else if (flow.opens) {
      verdict = verdict_of(open_carried_conversation_locked(flows, flow, now));
    }
  }
  if (goes_on(engine, verdict, packet)) {
    send_to_peer(engine, exit, std::move(packet), false);
  }
}

void send_to_device(Engine& engine, const ip::PacketFlow& flow, base::Bytes packet) {
  const proto::PeerMap& map = *engine.map;
  const proto::Peer* device = nullptr;
  // Asked of every device of the map for every packet: an IPv4 destination is compared without
  // making the device's IPv6 address.
  const base::Ipv4Address* destination_v4 = flow.destination.v4();
  auto has_address = [&](const proto::Peer& peer) {
    if (destination_v4 != nullptr) {
      return peer.v4 && *peer.v4 == *destination_v4;
    }
    return proto::private_ipv6_address(map.ranges, peer.id) == *flow.destination.v6();
  };
  if (has_address(map.me)) {
    device = &map.me;
  } else {
    auto found = std::find_if(map.peers.begin(), map.peers.end(), has_address);
    device = found == map.peers.end() ? nullptr : &*found;
  }
  if (device == nullptr || device == &map.me || device->ports.empty() ||
      device->id == engine.self || !is_valid_endpoint_key(engine, device->id)) {
    refuse_packet(engine, packet, RefusalCode::Prohibited);
    return;
  }
  const base::Clock::time_point now = engine.clock->now();
  PeerEntry& entry = peer_entry_for(engine, device->id, now);
  Verdict verdict = Verdict::Drop;
  {
    PeerFlows& flows = *entry.flows;
    std::lock_guard lock(flows.mu);
    flows.last_used = now;
    const ip::DeviceAddresses own = device_addresses(map, map.me);
    const ip::DeviceAddresses peer = device_addresses(map, *device);
    // Expired conversations go only when a new one is about to be inserted.
    if (flow.kind == ip::PacketFlowKind::Plain && flow.opens &&
        !ip::conversation_is_alive(flows.conversations, flow.flow_key, now)) {
      ip::expire_conversations(flows.conversations, now);
    }
    verdict =
        verdict_of(ip::open_conversation(flows.conversations, flow, own, peer, device->ports, now));
    if (verdict == Verdict::New) {
      note_conversation_locked(flows, flow.flow_key);
    }
  }
  if (goes_on(engine, verdict, packet)) {
    send_to_peer(engine, device->id, std::move(packet),
                 engine.connect_services_only && !device->service);
  }
}

void send_through_route(Engine& engine, const SubnetRoute& route, const ip::PacketFlow& flow,
                        base::Bytes packet, std::vector<crypto::EndpointId> candidates) {
  const base::Clock::time_point now = engine.clock->now();
  for (const crypto::EndpointId& candidate : candidates) {
    (void)peer_entry_for(engine, candidate, now);
  }
  std::vector<crypto::EndpointId> filtered;
  for (const crypto::EndpointId& candidate : candidates) {
    if (destination_not_marked_unreachable(*engine.peers.at(candidate).flows, flow.destination,
                                           now)) {
      filtered.push_back(candidate);
    }
  }
  const bool single = candidates.size() == 1;
  const bool use_filtered =
      std::any_of(filtered.begin(), filtered.end(), [&](const crypto::EndpointId& id) {
        const CandidateRank rank = candidate_link_rank(engine.peers.at(id), now, single);
        return rank.kind != CandidateRank::Kind::Settling || rank.released;
      });
  const std::vector<crypto::EndpointId>& list = use_filtered ? filtered : candidates;

  std::optional<crypto::EndpointId> chosen;
  std::vector<crypto::EndpointId> to_start;
  if (flow.kind != ip::PacketFlowKind::Error) {
    for (const crypto::EndpointId& candidate : candidates) {
      PeerEntry& entry = engine.peers.at(candidate);
      if (!std::holds_alternative<LinkUp>(entry.state)) {
        continue;
      }
      std::lock_guard lock(entry.flows->mu);
      if (ip::conversation_is_alive(entry.flows->conversations, flow.flow_key, now)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (!chosen) {
    std::vector<CandidateRank> ranks;
    for (const crypto::EndpointId& id : list) {
      ranks.push_back(candidate_link_rank(engine.peers.at(id), now, single));
    }
    const std::optional<std::size_t> index = choose_candidate(ranks);
    chosen = list[index.value_or(0)];
    if (index) {
      for (std::size_t i = 0; i < *index; ++i) {
        if (ranks[i].kind == CandidateRank::Kind::Down ||
            (ranks[i].kind == CandidateRank::Kind::Settling && ranks[i].released)) {
          to_start.push_back(list[i]);
        }
      }
    }
  }

  PeerEntry& entry = engine.peers.at(*chosen);
  Verdict verdict = Verdict::Drop;
  {
    PeerFlows& flows = *entry.flows;
    std::lock_guard lock(flows.mu);
    flows.last_used = now;
    if (flow.kind == ip::PacketFlowKind::Error) {
      verdict = error_verdict_locked(flows, flow, now);
    } else if (flow.opens) {
      if (!route_allows_conversation(engine.rules, *chosen, flow.flow_key)) {
        forget_conversation_locked(flows, flow.flow_key);
        verdict = Verdict::Refused;
      } else {
        if (!ip::conversation_is_alive(flows.conversations, flow.flow_key, now)) {
          ip::expire_conversations(flows.conversations, now);
        }
        verdict = verdict_of(open_carried_conversation_locked(flows, flow, now));
      }
    }
    const bool watch = verdict == Verdict::New || (verdict == Verdict::Live &&
                                                   flow.flow_key.kind == ip::ConversationKind::Udp);
    if (flow.kind != ip::PacketFlowKind::Error && use_filtered && watch &&
        std::any_of(list.begin(), list.end(),
                    [&](const crypto::EndpointId& id) { return id != *chosen; })) {
      flows.watched.insert(flow.flow_key);
    }
  }
  if (!goes_on(engine, verdict, packet)) {
    return;
  }
  for (const crypto::EndpointId& id : to_start) {
    PeerEntry& starting = engine.peers.at(id);
    {
      std::lock_guard lock(starting.flows->mu);
      starting.flows->last_used = now;
    }
    starting.state = LinkConnecting{{}, now};
    start_peer_connect(engine, id);
  }
  send_to_peer(engine, *chosen, std::move(packet), false);
  (void)route;
}

// A UDP question at the resolver's address: answered at once where no server is needed, else
// by a question task.
void answer_udp_at_resolver(Engine& engine, const ip::PacketFlow& flow, base::Bytes packet) {
  const std::size_t headers = flow.destination.is_v4() ? 28 : 48;
  if (packet.size() < headers) {
    refuse_packet(engine, packet, RefusalCode::Prohibited);
    return;
  }
  if (!engine.resolver) {
    return;
  }
  const base::SocketAddress asker{flow.source, flow.flow_key.from_port};
  const base::SocketAddress resolver{flow.destination, DNS_PORT};
  const base::ByteView payload = base::ByteView(packet).subspan(headers);
  auto answer_here = [&](LocalAnswer& local) {
    base::Bytes answer = std::move(local.answer);
    ip::DnsQuestionRead read = ip::read_dns_question(payload);
    if (const auto* question = std::get_if<ip::DnsQuestion>(&read)) {
      answer = ip::fit_answer(*question, std::move(answer));
    }
    if (std::optional<base::Bytes> reply = ip::build_udp_packet(resolver, asker, answer)) {
      ip::send_packet_to_net_pipe(engine.adapter, std::move(*reply));
    }
  };
  auto ask_servers = [&](const NeedsServers&) {
    if (!engine.question_tasks || engine.question_tasks->live_tasks() >= MAX_QUESTION_TASKS) {
      return;
    }
    auto question = [](std::shared_ptr<ResolverShared> shared, base::Bytes query,
                       base::SocketAddress asker, base::SocketAddress resolver,
                       ip::NetPipeLink adapter) -> boost::asio::awaitable<base::Result<void>> {
      // Named before the wait: g++ 12 destroys a temporary passed to a coroutine inside a
      // co_await expression twice, which would release the adapter link's share twice.
      SendToAdapter send = [adapter](base::Bytes reply) {
        ip::send_packet_to_net_pipe(adapter, std::move(reply));
      };
      auto answering = answer_udp_question(std::move(shared), std::move(query), asker, resolver,
                                           std::move(send));
      co_await std::move(answering);
      co_return base::Result<void>();
    };
    engine.question_tasks->spawn(
        "DNS question", question(engine.resolver, base::Bytes(payload.begin(), payload.end()),
                                 asker, resolver, engine.adapter));
  };
  LocalAnswerStep step = lookup_answer_cache(*engine.resolver, payload);
  std::visit(base::Overloaded{answer_here, ask_servers,
                              [](const NotAQuestion&) {
                              }},
             step);
}

} // namespace

void refuse_packet(const Engine& engine, base::ByteView packet, RefusalCode code) {
  if (std::optional<base::Bytes> answer = ip::build_refusal(packet, refusal_kind(code))) {
    ip::send_packet_to_net_pipe(engine.adapter, std::move(*answer));
  }
}

void route_adapter_packet(Engine& engine, base::Bytes packet) {
  const std::optional<ip::PacketFlow> parsed = ip::classify_packet(packet);
  if (!parsed || !engine.map) {
    return;
  }
  const ip::PacketFlow& flow = *parsed;
  const proto::PeerMap& map = *engine.map;
  const bool is_error = flow.kind == ip::PacketFlowKind::Error;
  const bool tcp_or_udp = flow.flow_key.kind == ip::ConversationKind::Tcp ||
                          flow.flow_key.kind == ip::ConversationKind::Udp;

  // The resolver's addresses are local addresses of the adapter: questions reach the service's
  // own sockets there, and only what comes before the addresses exist arrives here.
  if (flow.destination == base::IpAddress(resolver_ipv4_address(map.ranges)) ||
      flow.destination == base::IpAddress(resolver_ipv6_address(map.ranges))) {
    if (is_error || !tcp_or_udp || flow.flow_key.to_port != DNS_PORT) {
      refuse_packet(engine, packet, RefusalCode::Prohibited);
    } else if (flow.flow_key.kind == ip::ConversationKind::Tcp) {
      refuse_packet(engine, packet, RefusalCode::PortClosed);
    } else {
      answer_udp_at_resolver(engine, flow, std::move(packet));
    }
    return;
  }

  if (engine.exit_in_use && !is_error && tcp_or_udp && flow.flow_key.to_port == DNS_PORT) {
    const ip::DeviceAddresses exit_addresses{
        [&]() -> std::optional<base::Ipv4Address> {
          const proto::Peer* device = find_map_device(map, *engine.exit_in_use);
          return device ? device->v4 : std::nullopt;
        }(),
        proto::private_ipv6_address(map.ranges, *engine.exit_in_use)};
    if (ip::is_address_of(flow.destination, exit_addresses)) {
      send_through_exit(engine, *engine.exit_in_use, flow, std::move(packet));
      return;
    }
  }

  if (!is_error && flow.flow_key.kind == ip::ConversationKind::Udp &&
      std::ranges::any_of(engine.local_sockets, [&](const base::SocketAddress& own) {
        return is_from_socket(own, flow);
      })) {
    return;
  }

  if (lies_in_private_network(map.ranges, flow.destination)) {
    send_to_device(engine, flow, std::move(packet));
    return;
  }

  if (!ip::is_address_of(flow.source, device_addresses(map, map.me))) {
    return;
  }
  if (subnets_on(engine)) {
    auto route = std::find_if(
        engine.rules.routes.begin(), engine.rules.routes.end(),
        [&](const SubnetRoute& r) { return network_contains(r.network, flow.destination); });
    if (route != engine.rules.routes.end()) {
      std::vector<crypto::EndpointId> candidates;
      std::copy_if(route->machines.begin(), route->machines.end(), std::back_inserter(candidates),
                   [&](const crypto::EndpointId& id) { return is_valid_endpoint_key(engine, id); });
      if (!candidates.empty()) {
        const SubnetRoute chosen_route = *route;
        send_through_route(engine, chosen_route, flow, std::move(packet), std::move(candidates));
        return;
      }
    }
  }
  if (exit_choice(engine).is_off() || ip::exit_destination_problem(flow.destination)) {
    refuse_packet(engine, packet, RefusalCode::Prohibited);
    return;
  }
  if (!engine.exit_in_use) {
    refuse_packet(engine, packet, RefusalCode::Unreachable);
    return;
  }
  const crypto::EndpointId exit = *engine.exit_in_use;
  send_through_exit(engine, exit, flow, std::move(packet));
}

void send_to_peer(Engine& engine, const crypto::EndpointId& peer, base::Bytes packet,
                  bool no_new_link) {
  auto found = engine.peers.find(peer);
  if (found == engine.peers.end()) {
    return;
  }
  PeerEntry& entry = found->second;
  const base::Clock::time_point now = engine.clock->now();
  if (auto* settling = std::get_if<LinkSettling>(&entry.state)) {
    if (now < settling->until) {
      refuse_packet(engine, packet, settling->refusal);
      return;
    }
    entry.state = LinkDown{};
  }
  std::visit(
      [&](auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, LinkConnecting>) {
          if (state.queue.size() < CONNECTING_QUEUE_PACKETS) {
            state.queue.push_back(std::move(packet));
          }
        } else if constexpr (std::is_same_v<State, LinkUp>) {
          engine.link_runs.send(state.link, std::move(packet));
        } else if constexpr (std::is_same_v<State, LinkDown>) {
          if (no_new_link) {
            refuse_packet(engine, packet, RefusalCode::Unreachable);
            return;
          }
          LinkConnecting connecting{{}, now};
          connecting.queue.push_back(std::move(packet));
          entry.state = std::move(connecting);
          start_peer_connect(engine, peer);
        }
      },
      entry.state);
}

} // namespace quorvel::network

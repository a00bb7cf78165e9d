// The signed rules' view applied to the engine's peers, routes and exit.
#include "quorvel/network/engine/engine.h"

#include "quorvel/network/engine/routes.h"
#include "quorvel/network/engine/rules_view.h"

#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/exit_destination.h"

#include <algorithm>

namespace quorvel::network {
namespace {

// What is needed to judge the conversations of one peer. It is built anew for each peer, and rules
// points into the engine, so a context must not be kept beyond the pass that made it.
struct PeerContext {
  ip::DeviceAddresses peer;
  std::vector<proto::PortRange> ports;
  bool is_exit = false;
  bool switch_on = false;
  const RulesView* rules = nullptr;
  crypto::EndpointId id;
};

// The destination decides which rule applies. Traffic to the peer's own address is settled by its
// ports alone and does not fall through to the route or exit tests. For example, with ports 80 to
// 80 on a peer that is the exit, its own port 22 is refused, while 80 and 53 are allowed.
bool conversation_allowed(const PeerContext& context, const ip::ConversationKey& key) {
  if (ip::is_address_of(key.to, context.peer)) {
    if (key.kind == ip::ConversationKind::IcmpEcho) {
      // An echo has no port to compare, so one open port range of any kind is enough.
      return !context.ports.empty();
    }
    return std::any_of(context.ports.begin(), context.ports.end(),
                       [&](const proto::PortRange& r) {
                         return r.first <= key.to_port && key.to_port <= r.last;
                       }) ||
           (key.to_port == 53 && context.is_exit);
  }
  if (context.switch_on && route_allows_conversation(*context.rules, context.id, key)) {
    return true;
  }
  return context.is_exit && !ip::exit_destination_problem(key.to);
}

// Drops the peers that no longer have a purpose, and for the others refreshes their addresses and
// ends the conversations that the current rules refuse.
void close_unallowed_peers(Engine& engine, bool switch_on) {
  for (auto it = engine.peers.begin(); it != engine.peers.end();) {
    const crypto::EndpointId& id = it->first;
    PeerEntry& entry = it->second;
    const proto::Peer* device = engine.map ? find_map_device(*engine.map, id) : nullptr;
    std::vector<proto::PortRange> ports = device ? device->ports : std::vector<proto::PortRange>{};
    const bool carries_route =
        switch_on && std::any_of(engine.rules.routes.begin(), engine.rules.routes.end(),
                                 [&](const SubnetRoute& route) {
                                   return std::find(route.machines.begin(), route.machines.end(),
                                                    id) != route.machines.end();
                                 });
    const bool is_exit = engine.exit_in_use == id;
    // A peer stays for any one of three reasons: it carries a route, it is the exit in use, or it
    // has open ports. Without a map all peers go, which is also what lets the code below
    // dereference the map.
    if (!engine.map || (!carries_route && !is_exit && ports.empty())) {
      if (auto* up = std::get_if<LinkUp>(&entry.state)) {
        up->link->connection->close(NO_RULE_CLOSE_CODE, NO_RULE_REASON);
      }
      // Erasing ends the life of id and entry, so the loop goes straight on from the iterator that
      // erase returns.
      it = engine.peers.erase(it);
      continue;
    }
    const proto::PeerMap& map = *engine.map;
    PeerContext context;
    context.peer = ip::DeviceAddresses{device ? device->v4 : std::nullopt,
                                       proto::private_ipv6_address(map.ranges, id)};
    context.ports = std::move(ports);
    context.is_exit = is_exit;
    context.switch_on = switch_on;
    context.rules = &engine.rules;
    context.id = id;
    {
      PeerFlows& flows = *entry.flows;
      // The addresses and the conversation check share one lock, so others that take it do not see
      // new addresses beside conversations not yet checked.
      std::lock_guard lock(flows.mu);
      flows.own = device_addresses(map, map.me);
      flows.peer = context.peer;
      // Refused keys are gathered first and forgotten afterwards, so flows is not changed while
      // its keys are being walked.
      std::vector<ip::ConversationKey> refused;
      for (const ip::ConversationKey& key : flows.keys) {
        if (!conversation_allowed(context, key)) {
          refused.push_back(key);
        }
      }
      for (const ip::ConversationKey& key : refused) {
        forget_conversation_locked(flows, key);
      }
    }
    ++it;
  }
}

// A keeper takes precedence over the watched view. If it has no document yet, the result is an
// empty view, not the watched one.
RulesView current_rules_view(const Engine& engine) {
  if (engine.keeper) {
    const std::shared_ptr<const mesh::Known> known = engine.keeper->known();
    return known ? compute_rules_view(known->document, engine.self,
                                      base::unix_time_ms(engine.clock->wall_now()))
                 : RulesView{};
  }
  return engine.rules_view ? engine.rules_view->current().value : RulesView{};
}

} // namespace

// The rules are replaced first because the later steps read them, including subnets_on, whose
// default comes from them. The routed networks are set before the route state is published.
void apply_rules_to_engine(Engine& engine) {
  engine.rules = current_rules_view(engine);
  const bool switch_on = subnets_on(engine);
  refresh_exit_routing(engine);
  close_unallowed_peers(engine, switch_on);
  const std::optional<std::vector<base::IpAddress>> relays =
      engine.relay_addresses ? engine.relay_addresses->current().value : std::nullopt;
  const std::size_t count = count_routes_within_budget(engine.rules.routes);
  std::vector<proto::Subnet> networks =
      collect_routed_networks(engine.rules.routes, switch_on, count, relays);
  // The networks are moved away only after the comparison, and an equal list is not set again.
  if (engine.routed_networks && engine.routed_networks->current().value != networks) {
    engine.routed_networks->set(std::move(networks));
  }
  publish_route_state(engine);
}

} // namespace quorvel::network

/*
 * Works out which approved subnets the engine may route and what to report about each one. The
 * public address budget gives a count of leading routes that fit, and route_relay_conflict
 * combines that count with the known relay addresses into one verdict per route.
 * collect_routed_networks and publish_route_state both ask for that verdict with the same kind of
 * count, so the networks handed on for routing and the notes reported about them agree.
 * route_allows_conversation answers separately, for one conversation with one peer, from the rules
 * alone.
 */
#include "quorvel/network/engine/routes.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::network {
namespace {

using Wide = unsigned __int128;

// 2^24 public IPv4 and 2^98 public IPv6 addresses.
constexpr Wide IPV4_BUDGET = Wide{1} << 24;
constexpr Wide IPV6_BUDGET = Wide{1} << 98;

bool is_private_network(const proto::Subnet& network) {
  if (const base::Ipv4Address* v4 = network.address.v4()) {
    const auto& o = v4->octets;
    return (network.length >= 8 && o[0] == 10) ||
           (network.length >= 10 && o[0] == 100 && o[1] >= 64 && o[1] <= 127) ||
           (network.length >= 12 && o[0] == 172 && o[1] >= 16 && o[1] <= 31) ||
           (network.length >= 16 && o[0] == 192 && o[1] == 168);
  }
  const std::uint8_t first = network.address.v6()->octets[0];
  return first == 0xfc || first == 0xfd;
}

ip::IpNetwork wire_network(const proto::Subnet& network) {
  ip::IpNetwork wire;
  if (const base::Ipv4Address* v4 = network.address.v4()) {
    wire.address = *v4;
  } else {
    wire.address = *network.address.v6();
  }
  wire.prefix_len = network.length;
  return wire;
}

// Gives an empty name both when there is no map and when the map does not hold the device, so
// callers can use the result without a test.
std::string machine_name(const Engine& engine, const crypto::EndpointId& id) {
  if (!engine.map) {
    return {};
  }
  const proto::Peer* device = find_map_device(*engine.map, id);
  return device ? device->name : std::string();
}

// A reason from the outcome wins over the state of the machines. Only an outcome without a reason
// is judged by all_failing, and when that is false too the result is empty, which means there is
// nothing to report.
std::optional<std::string> outcome_problem(const ip::NetworkOutcome& outcome, bool all_failing) {
  if (!outcome.reason) {
    return all_failing ? std::optional<std::string>(ROUTE_MACHINE_UNREACHABLE) : std::nullopt;
  }
  return std::visit(
      [](const auto& reason) -> std::optional<std::string> {
        using Reason = std::decay_t<decltype(reason)>;
        if constexpr (std::is_same_v<Reason, ip::NetworkOutcome::CoveredBy>) {
          return fmt::format(fmt::runtime(ROUTE_TAKEN), reason.network.address.to_string(),
                             reason.network.length);
        } else if constexpr (std::is_same_v<Reason, ip::NetworkOutcome::NameServerInside>) {
          return fmt::format(fmt::runtime(ROUTE_NAMES_INSIDE), reason.server.to_string());
        } else {
          // The last branch takes whatever the others leave, so this check stops the build if the
          // variant gains a reason that has no text here.
          static_assert(std::is_same_v<Reason, ip::NetworkOutcome::NotRouted>);
          return std::string(ROUTE_SETTINGS_FAILED);
        }
      },
      *outcome.reason);
}

} // namespace

// The families are compared first, so octets of an IPv4 address are not matched against the prefix
// of an IPv6 network or the other way round.
bool network_contains(const proto::Subnet& network, const base::IpAddress& address) {
  return address.family() == network.address.family() &&
         proto::same_prefix(address.octets(), network.address.octets(), network.length);
}

// Counts the leading routes that fit, in the order given. The first route that exceeds a budget
// ends the count, so later routes are left out even when they are private or small. Networks that
// overlap are each counted in full. For example, one public IPv4 /8 adds 2^(32-8) = 2^24
// addresses, which just meets the budget and passes; a public /32 after it adds 1 and the result
// stays 1.
std::size_t count_routes_within_budget(const std::vector<SubnetRoute>& routes) {
  Wide v4 = 0;
  Wide v6 = 0;
  bool v6_over = false;
  std::size_t count = 0;
  for (const SubnetRoute& route : routes) {
    const proto::Subnet& network = route.network;
    if (!is_private_network(network)) {
      const unsigned bits = network.address.bit_length() - network.length;
      if (network.address.is_v4()) {
        v4 += Wide{1} << bits;
      } else if (bits >= 128) {
        // An IPv6 /0 leaves 128 host bits, and shifting a 128-bit value by 128 is undefined, so
        // this case sets a flag instead of a sum.
        v6_over = true;
      } else {
        v6 += Wide{1} << bits;
      }
    }
    // Testing after every route also keeps the sums from wrapping: v6 is at most 2^98 before an
    // addition of at most 2^127, which stays below 2^128.
    if (v4 > IPV4_BUDGET || v6 > IPV6_BUDGET || v6_over) {
      return count;
    }
    if (++count == MAX_ROUTES) {
      return count;
    }
  }
  return count;
}

// An empty result means the route may be used. The index must be the position in the same list
// that the count was made from. Unknown relays are tested first, so no route passes until the
// relay addresses are known, and a relay inside the network is reported ahead of the count.
std::optional<std::string_view>
route_relay_conflict(const SubnetRoute& route, std::size_t index, std::size_t count,
                     const std::optional<std::vector<base::IpAddress>>& relays) {
  if (!relays) {
    return RELAYS_NOT_KNOWN;
  }
  if (std::any_of(relays->begin(), relays->end(), [&](const base::IpAddress& relay) {
        return network_contains(route.network, relay);
      })) {
    return RELAY_INSIDE;
  }
  if (index >= count) {
    return TOO_MANY_ROUTES;
  }
  return std::nullopt;
}

// The count was made over the whole list beforehand, so a route dropped here because of a relay
// has still used its share of the budget, and the routes after it do not move up.
std::vector<proto::Subnet>
collect_routed_networks(const std::vector<SubnetRoute>& routes, bool switch_on, std::size_t count,
                        const std::optional<std::vector<base::IpAddress>>& relays) {
  std::vector<proto::Subnet> networks;
  if (!switch_on) {
    return networks;
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!route_relay_conflict(routes[i], i, count, relays)) {
      networks.push_back(routes[i].network);
    }
  }
  return networks;
}

// Two conditions must both hold: a port rule covers the destination and port, and the route for
// that destination names this peer as one of its machines.
bool route_allows_conversation(const RulesView& rules, const crypto::EndpointId& peer,
                               const ip::ConversationKey& key) {
  // Other kinds, such as IcmpEcho, are refused even when a port rule covers the destination.
  if (key.kind != ip::ConversationKind::Tcp && key.kind != ip::ConversationKind::Udp) {
    return false;
  }
  const bool port_rule = std::any_of(
      rules.subnet_ports.begin(), rules.subnet_ports.end(), [&](const SubnetPortRule& rule) {
        return network_contains(rule.network, key.to) &&
               std::any_of(rule.ports.begin(), rule.ports.end(), [&](const proto::PortRange& r) {
                 return r.first <= key.to_port && key.to_port <= r.last;
               });
      });
  if (!port_rule) {
    return false;
  }
  auto route = std::find_if(rules.routes.begin(), rules.routes.end(), [&](const SubnetRoute& r) {
    return network_contains(r.network, key.to);
  });
  return route != rules.routes.end() &&
         std::find(route->machines.begin(), route->machines.end(), peer) != route->machines.end();
}

// An explicit choice on this device beats the default from the rules. An engine without a switch
// is treated like one where nothing has been chosen.
bool subnets_on(const Engine& engine) {
  const SubnetsChoice choice =
      engine.subnet_switch ? engine.subnet_switch->current().value : SubnetsChoice::NotChosen;
  switch (choice) {
  case SubnetsChoice::Off:
    return false;
  case SubnetsChoice::On:
    return true;
  case SubnetsChoice::NotChosen:
    return engine.rules.subnet_default;
  }
  return false;
}

// Builds the whole state anew from engine.rules, so the rules have to be up to date before the
// call.
void publish_route_state(Engine& engine) {
  const bool on = subnets_on(engine);
  const std::optional<std::vector<base::IpAddress>> relays =
      engine.relay_addresses ? engine.relay_addresses->current().value : std::nullopt;
  const std::vector<ip::NetworkOutcome> report = engine.adapter.watches.list
                                                     ? engine.adapter.watches.list->current().value
                                                     : std::vector<ip::NetworkOutcome>{};
  const std::vector<SubnetRoute>& routes = engine.rules.routes;
  const std::size_t count = count_routes_within_budget(routes);
  RouteState state;
  state.use_subnets = on;
  // This is the full number of routes, while the list below stops at ROUTE_STATE_ENTRIES, so the
  // two can differ.
  state.value = static_cast<std::uint32_t>(std::min<std::size_t>(routes.size(), UINT32_MAX));
  for (std::size_t i = 0; i < routes.size() && i < ROUTE_STATE_ENTRIES; ++i) {
    const SubnetRoute& route = routes[i];
    ip::SubnetEntry entry;
    entry.prefix = wire_network(route.network);
    // The entry is named after the first machine whose link is up. If none is up, the first
    // machine listed stands in.
    auto linked = std::find_if(route.machines.begin(), route.machines.end(), [&](const auto& id) {
      auto found = engine.peers.find(id);
      return found != engine.peers.end() && std::holds_alternative<LinkUp>(found->second.state);
    });
    if (linked != route.machines.end()) {
      entry.name = machine_name(engine, *linked);
    } else if (!route.machines.empty()) {
      entry.name = machine_name(engine, route.machines.front());
    }
    // A machine that has no peer entry makes this false, so the route counts as failing only when
    // each of its machines is present and still settling.
    const bool all_failing =
        std::all_of(route.machines.begin(), route.machines.end(), [&](const auto& id) {
          auto found = engine.peers.find(id);
          return found != engine.peers.end() &&
                 std::holds_alternative<LinkSettling>(found->second.state);
        });
    if (on) {
      auto outcome = std::find_if(report.begin(), report.end(), [&](const ip::NetworkOutcome& o) {
        return o.network == route.network;
      });
      if (outcome != report.end() && outcome->local_inside) {
        entry.via = fmt::format("{}/{}", outcome->local_inside->address.to_string(),
                                outcome->local_inside->length);
      }
      // The order decides which note is seen: a conflict comes first, because such a network is
      // not handed on for routing; then a missing outcome, meaning no report on it yet; and last
      // the problem in the outcome, if any. While subnets are off, both note and via stay unset.
      if (std::optional<std::string_view> conflict =
              route_relay_conflict(route, i, count, relays)) {
        entry.note = std::string(*conflict);
      } else if (outcome == report.end()) {
        entry.note = std::string(ROUTE_BEING_SET_UP);
      } else {
        entry.note = outcome_problem(*outcome, all_failing);
      }
    }
    state.subnets.push_back(std::move(entry));
  }
  // Setting only on a difference keeps a call that changes nothing from publishing the same state
  // again.
  if (engine.route_state && !(engine.route_state->current().value == state)) {
    engine.route_state->set(std::move(state));
  }
}

} // namespace quorvel::network

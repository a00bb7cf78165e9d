/*
 * Brings the computer's addresses, routes, firewall rule and name rules in line with what the
 * adapter's holders wish. A pass first settles an IPv4 range for each network and stores it in the
 * claims; the later steps build on those ranges and on the addresses that really reached the
 * adapter. AdapterRecord remembers what was made, and the steps compare it with the wishes and the
 * system, so a repeated pass mends what is missing. A failure is noted under its area and the pass
 * goes on. The views of the callers are shared with other threads and are exchanged under a lock.
 */
#include "quorvel/net/network/apply/system_changes.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"
#include "quorvel/net/network/address_ranges/name_server.h"
#include "quorvel/net/network/address_ranges/networks_inside.h"
#include "quorvel/net/network/owner/system_owner.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace quorvel::net {
namespace {

// Client first, then Machine.
constexpr std::array<ip::NetCallerRole, 2> PARTS_IN_ORDER{ip::NetCallerRole::Client,
                                                          ip::NetCallerRole::Machine};

// A network is known in a pass by its /48 and its /20.
struct NetworkKey {
  base::Ipv6Address ipv6_prefix;
  base::Ipv4Address ipv4_block;
  friend bool operator==(const NetworkKey&, const NetworkKey&) = default;
};

NetworkKey key_of(const ip::AdapterPlan& plan) {
  return {plan.ipv6_prefix, plan.ipv4_block};
}

void log_info(std::string_view message, std::vector<base::log::Field> fields = {}) {
  base::log::write(base::log::Level::Info, SERVER_LOG_TARGET, message, fields);
}

// The holder of `part` when its plan asks for the adapter.
const CallerClaim* planned_holder(const Holders& holders, ip::NetCallerRole part) {
  // A pointer that is not null comes with a plan that is set, so callers read the plan without
  // checking. It points into `holders` and must not outlive the entry.
  auto held = holders.find(part);
  if (held == holders.end() || !held->second.wishes.adapter_plan) {
    return nullptr;
  }
  return &held->second;
}

// Where a device's IPv4 address lies once its network's block moved to `range`.
base::Ipv4Address in_range(const base::Ipv4Address& range, const base::Ipv4Address& own) {
  return ipv4_of_number(ipv4_number(range) + (ipv4_number(own) & 0x0fffu));
}

// The caller's own address of the family once it is on the adapter as its network's first
// address: the source of what the caller's routes carry. Another caller's first address would
// send the answers to that caller.
std::optional<base::IpAddress> own_first_address(const AdapterRecord& adapter,
                                                 const CallerClaim& claim, base::IpFamily family) {
  // The claim must hold a plan; callers get it through planned_holder.
  const ip::AdapterPlan& plan = *claim.wishes.adapter_plan;
  std::optional<base::IpAddress> own;
  if (family == base::IpFamily::V6) {
    own = base::IpAddress(plan.own_ipv6);
  } else if (plan.own_ipv4 && claim.ipv4_range) {
    own = base::IpAddress(in_range(*claim.ipv4_range, *plan.own_ipv4));
  }
  // The test is against what was added, not what is wanted, so an address that failed to be added
  // gives nothing, and no route is made with a source the adapter lacks.
  const bool first =
      own &&
      std::any_of(adapter.added.begin(), adapter.added.end(), [&](const AdapterAddress& added) {
        return added.use == sys::AddressUse::Source && added.address == *own;
      });
  return first ? own : std::nullopt;
}

bool inside_own_ranges(const base::IpAddress& address, const ip::AdapterPlan& plan,
                       const std::optional<base::Ipv4Address>& range) {
  if (const auto* v6 = address.v6()) {
    // Six octets are the /48 of the network.
    return std::equal(v6->octets.begin(), v6->octets.begin() + 6, plan.ipv6_prefix.octets.begin());
  }
  // An IPv4 address may be given in the network's own block or in the range it was moved to, so
  // both are compared by their /20.
  const std::uint32_t slash20 = ipv4_number(*address.v4()) & 0xfffff000u;
  return slash20 == ipv4_number(plan.ipv4_block) || (range && slash20 == ipv4_number(*range));
}

void erase_routes_to(std::vector<AdapterRoute>& routes, const proto::Subnet& destination) {
  std::erase_if(routes,
                [&](const AdapterRoute& route) { return route.destination == destination; });
}

bool contains(const std::vector<proto::Subnet>& networks, const proto::Subnet& network) {
  return std::find(networks.begin(), networks.end(), network) != networks.end();
}

} // namespace

// Replaces what is noted for the area, so an area has at most one entry, and gives true when there
// is no problem. The old text is kept long enough to compare: a failure that repeats in each pass
// is logged once, and logged again if its text changes or if it returns after having been cleared.
bool note_problem(AdapterRecord& adapter, std::string_view area,
                  const std::optional<base::Error>& outcome) {
  std::optional<std::string> before;
  auto entry = std::find_if(adapter.problems.begin(), adapter.problems.end(),
                            [&](const Problem& problem) { return problem.area == area; });
  if (entry != adapter.problems.end()) {
    before = std::move(entry->message);
    adapter.problems.erase(entry);
  }
  if (!outcome) {
    return true;
  }
  std::string message = fmt::format("{}: {}", area, outcome->chain_text());
  if (before != message) {
    base::log::write(base::log::Level::Warn, SERVER_LOG_TARGET, message);
  }
  adapter.problems.push_back({std::string(area), std::move(message)});
  return false;
}

SplitRoutes split_table_routes(std::span<const TableRoute> routes) {
  SplitRoutes split;
  for (const TableRoute& route : routes) {
    (route.ours ? split.ours : split.others).push_back(route.network);
  }
  return split;
}

namespace {

// Only a network's first address may be a source.
sys::AddressUse use_of(bool first) {
  return first ? sys::AddressUse::Source : sys::AddressUse::NeverSource;
}

} // namespace

std::vector<AdapterAddress> wanted_adapter_addresses(const Holders& holders) {
  std::vector<AdapterAddress> wanted;
  std::vector<NetworkKey> visited;
  for (ip::NetCallerRole part : PARTS_IN_ORDER) {
    const CallerClaim* held = planned_holder(holders, part);
    if (!held) {
      continue;
    }
    const CallerClaim& claim = *held;
    const ip::AdapterPlan& plan = *claim.wishes.adapter_plan;
    const NetworkKey key = key_of(plan);
    // The parts run Client first, so when both are on one network the client's addresses are the
    // first ones. They get /20 and /48 and may be sources; the machine's follow as /32 and /128
    // that are never a source. On two different networks each part's addresses are first.
    const bool first = std::find(visited.begin(), visited.end(), key) == visited.end();
    if (plan.own_ipv4 && claim.ipv4_range) {
      wanted.push_back({in_range(*claim.ipv4_range, *plan.own_ipv4),
                        static_cast<std::uint8_t>(first ? 20 : 32), use_of(first)});
    }
    wanted.push_back({plan.own_ipv6, static_cast<std::uint8_t>(first ? 48 : 128), use_of(first)});
    // The network service answers the network's names on the name server's addresses.
    if (part == ip::NetCallerRole::Client) {
      if (claim.ipv4_range) {
        wanted.push_back({name_server_ipv4(*claim.ipv4_range), 32, sys::AddressUse::NeverSource});
      }
      wanted.push_back({name_server_ipv6(plan.ipv6_prefix), 128, sys::AddressUse::NeverSource});
    }
    // Noted even when no IPv4 address could be added, since being first goes by network and not by
    // family.
    if (first) {
      visited.push_back(key);
    }
  }
  return wanted;
}

std::vector<CallerView> build_caller_views(const Holders& holders,
                                           const std::vector<AdapterRoute>& routes,
                                           std::optional<CallerNumber> exit_holder) {
  std::vector<CallerView> views;
  for (const auto& [part, claim] : holders) {
    if (!claim.wishes.adapter_plan) {
      continue;
    }
    const ip::AdapterPlan& plan = *claim.wishes.adapter_plan;
    CallerView view;
    view.caller = claim.caller;
    view.own_ipv6 = plan.own_ipv6;
    view.ipv6_prefix = plan.ipv6_prefix;
    if (plan.own_ipv4 && claim.ipv4_range) {
      view.own_ipv4 = in_range(*claim.ipv4_range, *plan.own_ipv4);
    }
    // A view lists the networks that are both routed now and asked for by this caller. A wish
    // whose route was not made is left out.
    for (const AdapterRoute& route : routes) {
      if (contains(claim.wishes.networks, route.destination)) {
        view.routed.push_back(route.destination);
      }
    }
    // An empty `exit_holder` equals no caller's number, so without an exit this is false for every
    // view.
    view.exit_is_own = exit_holder == claim.caller;
    view.packet_table = claim.packet_table;
    view.outbox = claim.outbox;
    views.push_back(std::move(view));
  }
  return views;
}

void SystemChanges::apply_system_changes(AdapterRecord& adapter, Holders& holders,
                                         ChangeJournal& journal, SharedAdapterState& shared,
                                         base::Clock::time_point now) {
  PassTables tables;
  // The IPv4 table is read up front because choosing ranges needs the networks of others. If it
  // cannot be read that list stays empty, and `ipv4_read` stays false so that the route step
  // leaves existing IPv4 routes alone. The IPv6 table is read later, when a route depends on it.
  base::Result<std::vector<TableRoute>> table = system_.read_route_table(base::IpFamily::V4);
  if (!table) {
    note_problem(adapter, AREA_NETWORKS, table.error());
  } else {
    note_problem(adapter, AREA_NETWORKS, std::nullopt);
    tables.routes = split_table_routes(*table);
    tables.ipv4_read = true;
  }
  // This must come first: it writes each claim's `ipv4_range`, from which the addresses, the
  // views, the exit and the name server are derived.
  const std::vector<PrivateNetwork> networks =
      choose_ranges(adapter, holders, tables.routes.others);
  apply_addresses(adapter, holders);
  apply_network_routes(adapter, holders, tables);
  apply_exit(adapter, holders, journal);

  // Taken after apply_exit, so it follows the exit state as this pass left it.
  std::optional<CallerNumber> exit_holder;
  if (const CallerClaim* client = planned_holder(holders, ip::NetCallerRole::Client);
      client && adapter.exit) {
    exit_holder = client->caller;
  }
  // Built before the lock is taken, so that readers wait for no more than the swap.
  std::vector<CallerView> views = build_caller_views(holders, adapter.routes, exit_holder);
  {
    std::unique_lock lock(shared.mu);
    shared.views.swap(views);
  }
  // The old views, with the packet tables they shared, go outside the lock.
  views.clear();

  apply_firewall(adapter, journal, networks);
  apply_names(adapter, holders, journal, now);
}

// The removals do not depend on each other, and one that fails does not hold back the rest. The
// record of these settings is cleared in either case. The recorded addresses and routes are not
// touched here.
void SystemChanges::remove_adapter_settings(AdapterRecord& adapter, ChangeJournal& journal) {
  base::Result<void> exit;
  if (adapter.exit) {
    exit = system_.remove_exit_routes(journal);
  }
  base::Result<void> names;
  // After a failed removal `names` is already empty while rules may still be there, so the failure
  // flag asks for the removal as well.
  if (adapter.names || adapter.names_failed) {
    names = system_.remove_name_rules(journal);
  }
  // An empty `firewall_ranges` can also mean that setting the rule failed, so the removal is asked
  // for without looking at the record.
  base::Result<void> firewall = system_.remove_private_network_rule(journal);
  // Without the adapter's routes a strict drop would only cut the computer off from networks
  // it reaches its own way; whatever becomes of it, the undo takes it away too.
  (void)system_.set_strict_subnets({});
  // What stays behind is still in the journal, for the undo.
  for (const base::Result<void>* outcome : {&names, &firewall, &exit}) {
    if (!*outcome) {
      base::log::write(base::log::Level::Warn, SERVER_LOG_TARGET,
                       fmt::format("{}{}", UNDO_FAILED, outcome->error().chain_text()));
    }
  }
  adapter.exit.reset();
  adapter.names.reset();
  adapter.names_failed = false;
  adapter.firewall_ranges.clear();
}

// `others` is a copy because the ranges chosen in this pass are added to it. Two parts on the same
// network share one range.
std::vector<PrivateNetwork> SystemChanges::choose_ranges(AdapterRecord& adapter, Holders& holders,
                                                         std::vector<proto::Subnet> others) {
  std::vector<std::pair<NetworkKey, std::optional<base::Ipv4Address>>> chosen;
  bool some_without = false;
  for (ip::NetCallerRole part : PARTS_IN_ORDER) {
    auto held = holders.find(part);
    if (held == holders.end() || !held->second.wishes.adapter_plan) {
      continue;
    }
    CallerClaim& claim = held->second;
    const ip::AdapterPlan& plan = *claim.wishes.adapter_plan;
    const NetworkKey key = key_of(plan);
    std::optional<base::Ipv4Address> range;
    auto earlier = std::find_if(chosen.begin(), chosen.end(),
                                [&](const auto& entry) { return entry.first == key; });
    // An empty result is reused too, so the second part does not search again and both parts agree
    // on having no range.
    if (earlier != chosen.end()) {
      range = earlier->second;
    } else {
      range = choose_ipv4_range(plan.ipv4_block, claim.ipv4_range, others);
      if (range) {
        // A later network of this pass keeps off it.
        others.push_back({base::IpAddress(*range), 20});
      }
      chosen.emplace_back(key, range);
    }
    // Logged when the claim's range changes to something other than the network's own block;
    // keeping a moved range from pass to pass stays silent.
    if (range && claim.ipv4_range != range && *range != plan.ipv4_block) {
      base::log::write(base::log::Level::Info, SERVER_LOG_TARGET, IPV4_RANGE_MOVED,
                       {{"here", fmt::format("Some({})", base::IpAddress(*range).to_string())}});
    }
    some_without = some_without || !range;
    // Storing an empty range is deliberate: the later steps then leave out the IPv4 addresses and
    // the network goes on with IPv6.
    claim.ipv4_range = range;
  }
  std::optional<base::Error> outcome;
  if (some_without) {
    outcome.emplace(std::string(NO_FREE_IPV4_RANGE));
  }
  note_problem(adapter, AREA_IPV4, outcome);
  std::vector<PrivateNetwork> networks;
  for (const auto& [key, range] : chosen) {
    // A network without a range is still listed, so the firewall rule is asked for with its IPv6
    // prefix.
    networks.push_back({range, key.ipv6_prefix});
  }
  return networks;
}

void SystemChanges::apply_addresses(AdapterRecord& adapter, const Holders& holders) {
  // What somebody else took off the adapter is added again; an adapter that cannot be read is
  // taken to carry what was added.
  if (base::Result<std::vector<base::IpAddress>> present = system_.read_adapter_addresses()) {
    std::erase_if(adapter.added, [&](const AdapterAddress& added) {
      return std::find(present->begin(), present->end(), added.address) == present->end();
    });
  }
  const std::vector<AdapterAddress> wanted = wanted_adapter_addresses(holders);
  // Collected first because the removal below erases from `adapter.added`, which would upset a
  // loop over it. Duplicates are skipped, as one erase takes out every equal entry.
  std::vector<AdapterAddress> unwanted;
  for (const AdapterAddress& added : adapter.added) {
    if (std::find(wanted.begin(), wanted.end(), added) == wanted.end() &&
        std::find(unwanted.begin(), unwanted.end(), added) == unwanted.end()) {
      unwanted.push_back(added);
    }
  }
  for (const AdapterAddress& address : unwanted) {
    // A failed removal is forgotten all the same: the address goes with the adapter anyway.
    if (auto removed = system_.remove_adapter_address(address); !removed) {
      base::log::write(base::log::Level::Info, SERVER_LOG_TARGET, removed.error().chain_text());
    }
    std::erase(adapter.added, address);
  }
  // The families are handled apart so that each has its own problem area, and trouble with one
  // does not hide the state of the other. A failed address stays out of `added` and is tried again
  // in the next pass; the last failure of the family is the one noted.
  for (base::IpFamily family : {base::IpFamily::V4, base::IpFamily::V6}) {
    std::optional<base::Error> failed;
    for (const AdapterAddress& address : wanted) {
      if (address.address.family() != family ||
          std::find(adapter.added.begin(), adapter.added.end(), address) != adapter.added.end()) {
        continue;
      }
      if (auto made = system_.add_adapter_address(address); !made) {
        failed = std::move(made.error());
      } else {
        adapter.added.push_back(address);
      }
    }
    note_problem(adapter, family == base::IpFamily::V4 ? AREA_IPV4_ADDRESSES : AREA_IPV6_ADDRESSES,
                 failed);
  }
}

void SystemChanges::apply_network_routes(AdapterRecord& adapter, const Holders& holders,
                                         PassTables& tables) {
  // Routes are made for the client's networks alone. With no client planned the list is empty, and
  // the routes made earlier are removed below.
  const CallerClaim* client = planned_holder(holders, ip::NetCallerRole::Client);
  const std::vector<proto::Subnet> no_networks;
  const std::vector<proto::Subnet>& networks = client ? client->wishes.networks : no_networks;
  const bool strict = client && client->wishes.strict;

  auto is_v6 = [](const proto::Subnet& network) {
    return !network.address.is_v4();
  };
  // The IPv6 table matters as soon as either a wished network or a route made earlier is IPv6; the
  // second case is needed to remove that route properly.
  if (std::any_of(networks.begin(), networks.end(), is_v6) ||
      std::any_of(adapter.routes.begin(), adapter.routes.end(),
                  [&](const AdapterRoute& route) { return is_v6(route.destination); })) {
    base::Result<std::vector<TableRoute>> table = system_.read_route_table(base::IpFamily::V6);
    if (!table) {
      note_problem(adapter, AREA_NETWORKS, table.error());
    } else {
      const SplitRoutes split = split_table_routes(*table);
      tables.routes.others.insert(tables.routes.others.end(), split.others.begin(),
                                  split.others.end());
      tables.routes.ours.insert(tables.routes.ours.end(), split.ours.begin(), split.ours.end());
      tables.ipv6_read = true;
    }
  } else {
    tables.ipv6_read = true; // nothing depends on it
  }
  const std::vector<proto::Subnet>& others = tables.routes.others;
  const std::vector<proto::Subnet>& ours = tables.routes.ours;
  // Tells whether a network's absence from `ours` means anything. When its table was not read, the
  // record has to be believed instead.
  auto read = [&](const proto::Subnet& network) {
    return network.address.is_v4() ? tables.ipv4_read : tables.ipv6_read;
  };

  std::vector<base::IpAddress> servers;
  bool servers_known = true;
  if (!networks.empty()) {
    if (auto found = system_.read_dns_servers(); !found) {
      log_info(fmt::format("{}{}", NAME_SERVERS_UNKNOWN, found.error().chain_text()));
      // An unknown list is not an empty one: a new route might swallow the path to a resolver
      // unnoticed.
      servers_known = false;
    } else {
      servers = std::move(*found);
      // The resolver file names the network's own server while the names are ours; a server
      // on the adapter is none of the computer's.
      std::erase_if(servers, [&](const base::IpAddress& server) {
        return std::any_of(adapter.added.begin(), adapter.added.end(),
                           [&](const AdapterAddress& a) { return a.address == server; });
      });
    }
  }

  std::vector<AdapterRoute> wanted;
  std::vector<proto::Subnet> strict_list;
  std::vector<ip::NetworkOutcome> outcomes;
  for (const proto::Subnet& network : networks) {
    ip::NetworkOutcome outcome{network, std::nullopt, std::nullopt};
    auto current = std::find_if(adapter.routes.begin(), adapter.routes.end(),
                                [&](const AdapterRoute& r) { return r.destination == network; });
    // Without the server list no new route is begun, while one already made is still judged by the
    // routing table. Without the table nothing is judged for that family.
    if ((!servers_known && current == adapter.routes.end()) || !read(network)) {
      // Nothing to decide by: what is there stays.
      if (current != adapter.routes.end()) {
        wanted.push_back(*current);
      } else {
        outcome.reason = ip::NetworkOutcome::NotRouted{};
      }
      outcomes.push_back(std::move(outcome));
      continue;
    }
    const std::optional<proto::Subnet> covering = covering_network(network, others);
    const std::optional<base::IpAddress> server = name_server_inside(network, servers, others);
    // Covering is weighed first: a network that the computer already reaches its own way gets no
    // route. Under strict it goes on the list handed to set_strict_subnets instead.
    if (covering) {
      outcome.reason = ip::NetworkOutcome::CoveredBy{*covering};
      if (strict && !server) {
        strict_list.push_back(network);
      }
    } else if (server) {
      // A route for this network would send the computer's questions to that resolver into the
      // adapter, so it is not made.
      outcome.reason = ip::NetworkOutcome::NameServerInside{*server};
    } else if (std::optional<base::IpAddress> via =
                   own_first_address(adapter, *client, network.address.family())) {
      wanted.push_back({network, *via});
      // A local network inside is no ground to refuse, since its longer prefix still wins; it is
      // reported with the outcome.
      outcome.local_inside = local_network_inside(network, others);
    } else {
      outcome.reason = ip::NetworkOutcome::NotRouted{};
    }
    outcomes.push_back(std::move(outcome));
  }

  std::optional<base::Error> failed;
  // A copy, because entries are erased from `adapter.routes` on the way. The second condition
  // passes over a destination already erased through an earlier entry.
  const std::vector<AdapterRoute> made = adapter.routes;
  for (const AdapterRoute& route : made) {
    if (std::find(wanted.begin(), wanted.end(), route) != wanted.end() ||
        std::none_of(adapter.routes.begin(), adapter.routes.end(),
                     [&](const AdapterRoute& r) { return r.destination == route.destination; })) {
      continue;
    }
    // A route the table was read for and does not hold is gone already.
    if (contains(ours, route.destination) || !read(route.destination)) {
      if (auto removed = system_.remove_network_route(route.destination); !removed) {
        failed = std::move(removed.error());
        continue; // tried again in the next pass
      }
    }
    log_info(NETWORK_NOT_ROUTED, {{"subnet", proto::to_string(route.destination)}});
    erase_routes_to(adapter.routes, route.destination);
  }
  for (const AdapterRoute& route : wanted) {
    const bool recorded =
        std::find(adapter.routes.begin(), adapter.routes.end(), route) != adapter.routes.end();
    // A recorded route is left alone when the table shows it or could not be read. If the table
    // was read and lacks it, somebody removed it and it is added again.
    if (recorded && (contains(ours, route.destination) || !read(route.destination))) {
      continue;
    }
    // The record goes before the attempt, so a route that fails to be added is not taken for made
    // and the next pass tries again.
    erase_routes_to(adapter.routes, route.destination);
    if (auto added = system_.add_network_route(route.destination, route.via); !added) {
      failed = std::move(added.error());
      // The outcomes were filled in on the expectation that the route would be made, so a failure
      // has to correct them.
      for (ip::NetworkOutcome& outcome : outcomes) {
        if (outcome.network == route.destination) {
          outcome.reason = ip::NetworkOutcome::NotRouted{};
          outcome.local_inside.reset();
        }
      }
      continue;
    }
    log_info(NETWORK_ROUTED, {{"subnet", proto::to_string(route.destination)}});
    adapter.routes.push_back(route);
  }

  // The whole list is handed over in each pass. A failure here shares the area with the routes,
  // and the last one is what gets noted.
  if (strict && !strict_list.empty()) {
    if (auto set = system_.set_strict_subnets(strict_list); !set) {
      failed = std::move(set.error());
    }
  } else {
    // Nothing is strict: a drop left from before goes, whatever becomes of it.
    (void)system_.set_strict_subnets({});
  }
  note_problem(adapter, AREA_SUBNETS, failed);
  adapter.outcomes = std::move(outcomes);
}

void SystemChanges::apply_exit(AdapterRecord& adapter, const Holders& holders,
                               ChangeJournal& journal) {
  std::optional<ExitState> wanted;
  if (const CallerClaim* client = planned_holder(holders, ip::NetCallerRole::Client);
      client && client->wishes.exit) {
    // Addresses inside the network's own /48 or /20 belong to the adapter's side, so they are not
    // put on the bypass list.
    wanted.emplace();
    for (const base::IpAddress& address : client->wishes.exit->allow) {
      if (!inside_own_ranges(address, *client->wishes.adapter_plan, client->ipv4_range)) {
        wanted->bypass.push_back(address);
      }
    }
    // Either family may be empty, when its first address is another caller's or did not get onto
    // the adapter.
    wanted->ipv4 = own_first_address(adapter, *client, base::IpFamily::V4);
    wanted->ipv6 = own_first_address(adapter, *client, base::IpFamily::V6);
  }

  base::Result<void> outcome;
  if (wanted) {
    // Matching the record is not enough, since something else may have changed the routes; the
    // system is asked as well. The bypass lists compare in order, so the same addresses in another
    // order cause the routes to be made again.
    if (adapter.exit && adapter.exit->ipv4 == wanted->ipv4 && adapter.exit->ipv6 == wanted->ipv6 &&
        adapter.exit->bypass == wanted->bypass &&
        system_.exit_routes_intact(adapter.exit->ways, wanted->bypass)) {
      return;
    }
    ExitRoutesMade made =
        system_.make_exit_routes(journal, {wanted->ipv4, wanted->ipv6}, wanted->bypass);
    // The ways are kept even when the outcome is an error, because the next pass checks the exit
    // against them.
    wanted->ways = std::move(made.ways);
    outcome = std::move(made.outcome);
    if (outcome) {
      log_info(EXIT_MADE);
    }
  } else if (adapter.exit) {
    outcome = system_.remove_exit_routes(journal);
    if (outcome) {
      log_info(EXIT_REMOVED);
    }
  } else {
    return;
  }
  const bool fine = note_problem(
      adapter, AREA_EXIT, outcome ? std::nullopt : std::optional<base::Error>(outcome.error()));
  // A failed removal keeps the old state, so that the next pass removes again; a failed make
  // keeps the wanted one, which the next pass finds not intact.
  if (wanted || fine) {
    // After a successful removal `wanted` is empty, so this also clears the record.
    adapter.exit = std::move(wanted);
  }
}

void SystemChanges::apply_firewall(AdapterRecord& adapter, ChangeJournal& journal,
                                   const std::vector<PrivateNetwork>& networks) {
  if (networks.empty()) {
    return; // no network to let in; the rule goes with the adapter
  }
  // The rule is set again when the networks have changed, or when they are the same but the rule
  // has vanished from the system.
  if (networks == adapter.firewall_ranges) {
    if (system_.private_network_rule_present()) {
      return;
    }
    log_info(FIREWALL_RULE_TAKEN);
  }
  base::Result<void> set = system_.set_private_network_rule(journal, networks);
  if (note_problem(adapter, AREA_FIREWALL,
                   set ? std::nullopt : std::optional<base::Error>(set.error()))) {
    adapter.firewall_ranges = networks;
  } else {
    // `networks` is not empty at this point, so a cleared record cannot match it and the next pass
    // sets the rule again.
    adapter.firewall_ranges.clear();
  }
}

void SystemChanges::apply_names(AdapterRecord& adapter, const Holders& holders,
                                ChangeJournal& journal, base::Clock::time_point now) {
  const CallerClaim* caller = nullptr;
  // The client is asked first, and the machine part gets its turn when the client does not qualify
  // and the network service is not installed. The first that qualifies is taken, so one caller's
  // rules are in force at a time.
  for (ip::NetCallerRole part : PARTS_IN_ORDER) {
    if (part == ip::NetCallerRole::Machine && system_.network_service_installed()) {
      break; // the network service serves the names wherever it is installed
    }
    const CallerClaim* held = planned_holder(holders, part);
    // Only the network service asks for other names than the network's own domain; but a
    // resolver that cannot keep to domains puts any names server first for every name, which
    // is for root and the network service's account alone.
    if (held && held->wishes.adapter_plan->names &&
        (held->may_serve_every_name || system_.names_by_domain())) {
      caller = held;
      break;
    }
  }
  std::optional<sys::NameRuleSettings> wanted;
  // A caller silent for longer than the limit leaves `wanted` empty, which removes its rules
  // below; otherwise the computer would keep asking a server that may no longer answer.
  if (caller && now - caller->last_seen <= NAMES_CALLER_SILENCE) {
    // The server answers on the caller's own network, which needs its first address here.
    const ip::AdapterPlan& plan = *caller->wishes.adapter_plan;
    // Looks for a source address inside the given network, which may have been added for either
    // caller. Client and machine on one network thus share the first address.
    auto has_first = [&](const proto::Subnet& network) {
      return std::any_of(adapter.added.begin(), adapter.added.end(), [&](const AdapterAddress& a) {
        return a.use == sys::AddressUse::Source && a.address.family() == network.address.family() &&
               proto::same_prefix(a.address.octets(), network.address.octets(), network.length);
      });
    };
    std::optional<base::IpAddress> server;
    // IPv4 is preferred. IPv6 is the fallback when there is no range or when its address is not on
    // the adapter; with neither there is no server and no rules are wanted.
    if (caller->ipv4_range && has_first({base::IpAddress(*caller->ipv4_range), 20})) {
      server = base::IpAddress(name_server_ipv4(*caller->ipv4_range));
    } else if (has_first({base::IpAddress(plan.ipv6_prefix), 48})) {
      server = base::IpAddress(name_server_ipv6(plan.ipv6_prefix));
    }
    if (server) {
      const ip::NetRequest::Names& names = caller->wishes.names;
      wanted = sys::NameRuleSettings{*server, names.names, names.search, names.all};
    }
  }

  if (!wanted) {
    // Both being clear means there is nothing to take away. The flag keeps a failed removal from
    // being forgotten, since `names` is reset below whether or not it worked.
    if (!adapter.names && !adapter.names_failed) {
      return;
    }
    base::Result<void> removed = system_.remove_name_rules(journal);
    if (removed) {
      log_info(NAMES_REMOVED);
    }
    adapter.names_failed = !note_problem(
        adapter, AREA_NAMES, removed ? std::nullopt : std::optional<base::Error>(removed.error()));
    adapter.names.reset();
    return;
  }
  // Equal settings are still checked on the system, so rules that something else removed are set
  // again.
  if (adapter.names == wanted) {
    if (system_.name_rules_present(journal, *wanted)) {
      return;
    }
    log_info(NAMES_TAKEN);
  }
  base::Result<void> set = system_.set_name_rules(journal, *wanted);
  // Stays true unless the clean-up below succeeds, so a pass that wants no names knows that rules
  // may be left.
  adapter.names_failed = !note_problem(
      adapter, AREA_NAMES, set ? std::nullopt : std::optional<base::Error>(set.error()));
  if (set) {
    adapter.names = std::move(wanted);
    return;
  }
  // Half-set rules would point at a server that is not served.
  adapter.names.reset();
  // With `names` empty the next pass tries to set the rules afresh. The problem noted above stays
  // even if this removal works, because the names are still not served.
  if (base::Result<void> removed = system_.remove_name_rules(journal); !removed) {
    base::log::write(base::log::Level::Warn, SERVER_LOG_TARGET,
                     fmt::format("{}{}", UNDO_FAILED, removed.error().chain_text()));
  } else {
    adapter.names_failed = false;
  }
}

} // namespace quorvel::net

/*
 * Brings the adapter's IPv4 ranges and addresses in line with what the current holders want, one
 * pass at a time. A pass reads the IPv4 routes, settles a range for each holder's network, derives
 * the full list of wanted addresses from those ranges, and then removes and adds only the
 * differences. The adapter record carries state between passes: the addresses added so far and at
 * most one problem per area. A failure becomes a problem in that record and does not stop the
 * pass, so a later pass tries again.
 */
#include "quorvel/net/apply/system_changes.h"

#include "quorvel/net/address_ranges/ipv4_range.h"
#include "quorvel/net/address_ranges/name_server.h"
#include "quorvel/net/owner/system_owner.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

} // namespace

// Returns true when the area has no problem now. The area's earlier entry is taken out in either
// case, so a success clears it and a failure replaces it.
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
  // A failure that repeats with the same text in pass after pass is logged once. With no earlier
  // entry `before` is empty, which differs from every text, so a first failure is logged.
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

// Works from the ranges stored in the claims, so `choose_ranges` must have run before. The order
// of the parts matters: when both hold the same network, the client's address gets the prefix and
// may be a source, and the machine's becomes a host address.
std::vector<AdapterAddress> wanted_adapter_addresses(const Holders& holders) {
  std::vector<AdapterAddress> wanted;
  std::vector<NetworkKey> visited;
  for (ip::NetCallerRole part : PARTS_IN_ORDER) {
    auto held = holders.find(part);
    if (held == holders.end() || !held->second.wishes.adapter_plan) {
      continue;
    }
    const CallerClaim& claim = held->second;
    const ip::AdapterPlan& plan = *claim.wishes.adapter_plan;
    const NetworkKey key = key_of(plan);
    const bool first = std::find(visited.begin(), visited.end(), key) == visited.end();
    if (plan.own_ipv4 && claim.ipv4_range) {
      const std::uint32_t host = ipv4_number(*plan.own_ipv4) & 0x0fffu;
      wanted.push_back({ipv4_of_number(ipv4_number(*claim.ipv4_range) + host), first,
                        static_cast<std::uint8_t>(first ? 20 : 32)});
    }
    wanted.push_back({plan.own_ipv6, first, static_cast<std::uint8_t>(first ? 48 : 128)});
    // The network service answers the network's names on the name server's addresses.
    if (part == ip::NetCallerRole::Client) {
      if (claim.ipv4_range) {
        wanted.push_back({name_server_ipv4(*claim.ipv4_range), false, 32});
      }
      wanted.push_back({name_server_ipv6(plan.ipv6_prefix), false, 128});
    }
    if (first) {
      visited.push_back(key);
    }
  }
  return wanted;
}

void SystemChanges::apply_system_changes(AdapterRecord& adapter, Holders& holders, ChangeJournal&,
                                         SharedAdapterState&, base::Clock::time_point) {
  SplitRoutes routes;
  // A table that cannot be read is noted as a problem, and the pass goes on without routes to keep
  // off.
  base::Result<std::vector<TableRoute>> table = system_.read_route_table(base::IpFamily::V4);
  if (!table) {
    note_problem(adapter, AREA_NETWORKS, table.error());
  } else {
    note_problem(adapter, AREA_NETWORKS, std::nullopt);
    routes = split_table_routes(*table);
  }
  // The ranges come first, because the IPv4 addresses applied next are computed from them.
  choose_ranges(adapter, holders, std::move(routes.others));
  apply_addresses(adapter, holders);
}

void SystemChanges::remove_adapter_settings(AdapterRecord&, ChangeJournal&) {
  // The addresses go with the adapter; nothing else that outlives it is made yet.
}

void SystemChanges::choose_ranges(AdapterRecord& adapter, Holders& holders,
                                  std::vector<proto::Subnet> others) {
  // An empty range is remembered too, so a second holder of the same network shares the failed
  // search instead of repeating it.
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
    // Both holders of one network must get the same range, since one of them carries the /20 that
    // the other's host address lies in.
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
    // Logged only when the range is new for this claim and differs from the block the plan names;
    // an unchanged range, or a network on its own block, stays silent.
    if (range && claim.ipv4_range != range && *range != plan.ipv4_block) {
      base::log::write(base::log::Level::Info, SERVER_LOG_TARGET, IPV4_RANGE_MOVED,
                       {{"here", fmt::format("Some({})", base::IpAddress(*range).to_string())}});
    }
    some_without = some_without || !range;
    // Stored even when empty: the claim then gets no IPv4 address in this pass, while its IPv6
    // addresses are still wanted.
    claim.ipv4_range = range;
  }
  // One holder without a range is enough to raise the problem; the ranges found for others still
  // take effect.
  std::optional<base::Error> outcome;
  if (some_without) {
    outcome.emplace(std::string(NO_FREE_IPV4_RANGE));
  }
  note_problem(adapter, AREA_IPV4, outcome);
}

// Removes before it adds. Entries are compared with their prefix and source flag, so the same IP
// can be both unwanted and wanted: when a client joins the machine part's network, the machine's
// IPv6 address changes from /48 to /128, and the old entry must go before the new one is added.
void SystemChanges::apply_addresses(AdapterRecord& adapter, const Holders& holders) {
  // What somebody else took off the adapter is added again; an adapter that cannot be read is
  // taken to carry what was added.
  if (base::Result<std::vector<base::IpAddress>> present = system_.read_adapter_addresses()) {
    std::erase_if(adapter.added, [&](const AdapterAddress& added) {
      return std::find(present->begin(), present->end(), added.address) == present->end();
    });
  }
  const std::vector<AdapterAddress> wanted = wanted_adapter_addresses(holders);
  // Collected first, because the removal loop below changes `adapter.added`.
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
  for (base::IpFamily family : {base::IpFamily::V4, base::IpFamily::V6}) {
    // One failed address does not keep the others of its family from being added. It stays out of
    // `adapter.added`, so the next pass tries it again; the last failure is the one reported.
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

} // namespace quorvel::net

/*
 * Sends the computer's traffic through the adapter by four routes that each cover half of an
 * address family, while chosen bypass addresses keep a way outside it by host routes.
 * make_exit_routes reads the tables and looks up the bypass addresses before it adds anything,
 * since the new halves would change both answers. The remove functions take the two sets away
 * separately, and exit_routes_intact compares the present tables with the ways noted when the
 * routes were made.
 */
#include "quorvel/net/network/routes/exit_routes.h"

#include "quorvel/sys/route_table.h"

#include <algorithm>

namespace quorvel::net {
namespace {

std::uint8_t host_length(const base::IpAddress& address) {
  return static_cast<std::uint8_t>(address.bit_length());
}

base::IpAddress parsed(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

} // namespace

// Two routes of length 1 cover a family and win over its default route of length 0, which can thus
// stay in place. An IPv4 address with first octet 9 falls in the first half, one with 200 in the
// second.
std::vector<proto::Subnet> exit_halves() {
  return {
      {parsed("0.0.0.0"), 1}, {parsed("128.0.0.0"), 1}, {parsed("::"), 1}, {parsed("8000::"), 1}};
}

std::vector<std::string> host_prefixes(const std::vector<base::IpAddress>& addresses) {
  std::vector<std::string> prefixes;
  for (const base::IpAddress& address : addresses) {
    prefixes.push_back(address.to_string() + "/" + std::to_string(host_length(address)));
  }
  return prefixes;
}

// Goes on after a route that fails, so one error does not keep the others from being added;
// outcome then holds the last error met.
ExitRoutesMade make_exit_routes(unsigned adapter_index, const RouteSources& sources,
                                const std::vector<base::IpAddress>& bypass) {
  ExitRoutesMade made;
  base::Result<RouteTables> tables = read_route_tables();
  if (tables) {
    // Stays unset when the tables cannot be read, and exit_routes_intact answers false for unset
    // ways.
    made.ways = exit_ways_of(tables->ipv4, tables->ipv6, adapter_index);
  }
  // Asked before the halves go in, which would take the addresses that leave by a default
  // route; an address on the computer's own link, or behind a route of its own, keeps that way.
  std::vector<std::optional<sys::SystemRoute>> current;
  for (const base::IpAddress& address : bypass) {
    base::Result<sys::SystemRoute> found = sys::look_up_route(address);
    // A failed lookup still adds an empty entry, so that current[i] belongs to bypass[i].
    current.push_back(found ? std::optional(std::move(*found)) : std::nullopt);
  }
  for (const proto::Subnet& half : exit_halves()) {
    const std::optional<base::IpAddress>& source =
        half.address.is_v4() ? sources.ipv4 : sources.ipv6;
    sys::RouteSpec route{half.address, half.length, adapter_index,
                         std::nullopt, source,      EXIT_ROUTE_METRIC};
    if (auto added = sys::add_route(route); !added) {
      made.outcome = std::move(added.error());
    }
  }
  if (!tables) {
    // Without the tables there is no way out to send the bypass addresses along.
    made.outcome = std::move(tables.error()).context("finding the computer's way out");
    return made;
  }
  const std::vector<sys::SystemRoute> ways_v4 = ways_out_of(tables->ipv4, adapter_index);
  const std::vector<sys::SystemRoute> ways_v6 = ways_out_of(tables->ipv6, adapter_index);
  for (std::size_t i = 0; i < bypass.size(); ++i) {
    const base::IpAddress& address = bypass[i];
    const std::vector<sys::SystemRoute>& ways = address.is_v4() ? ways_v4 : ways_v6;
    // A family with no way out gets no bypass route and no error; exit_routes_in_table makes the
    // same exception.
    if (ways.empty()) {
      continue;
    }
    // A way through the adapter is the halves of an earlier exit: the best way out stands in.
    const sys::SystemRoute& way = current[i] && current[i]->interface_index != 0 &&
                                          current[i]->interface_index != adapter_index
                                      ? *current[i]
                                      : ways.front();
    // The full address length makes this route more specific than the halves, so it wins over them
    // whatever the metrics.
    sys::RouteSpec route{address,     host_length(address), way.interface_index,
                         way.gateway, std::nullopt,         BYPASS_ROUTE_METRIC};
    if (auto added = sys::add_route(route); !added) {
      made.outcome = std::move(added.error());
    }
  }
  return made;
}

// Tries each half even after a failure and returns the first error, unlike make_exit_routes, which
// keeps the last.
base::Result<void> remove_exit_routes(unsigned adapter_index) {
  base::Result<void> outcome;
  for (const proto::Subnet& half : exit_halves()) {
    sys::RouteSpec route{half.address, half.length,  adapter_index,
                         std::nullopt, std::nullopt, EXIT_ROUTE_METRIC};
    if (auto removed = sys::remove_route(route); !removed && outcome) {
      outcome = std::move(removed.error());
    }
  }
  return outcome;
}

base::Result<void> remove_bypass_routes(const std::vector<base::IpAddress>& bypass) {
  base::Result<void> outcome;
  for (const base::IpAddress& address : bypass) {
    // Goes by destination and length alone, because the interface and gateway picked when the
    // route was made are not known here.
    if (auto removed = sys::remove_routes_to(address, host_length(address)); !removed && outcome) {
      outcome = std::move(removed.error());
    }
  }
  return outcome;
}

bool exit_routes_in_table(const RouteTables& tables, unsigned adapter_index,
                          const std::vector<base::IpAddress>& bypass) {
  auto holds = [&](const base::IpAddress& destination, std::uint8_t length, bool on_adapter) {
    const std::vector<sys::SystemRoute>& routes = destination.is_v4() ? tables.ipv4 : tables.ipv6;
    return std::any_of(routes.begin(), routes.end(), [&](const sys::SystemRoute& route) {
      // The last comparison serves both uses: a half must lie on the adapter, a bypass route must
      // lie on some other interface.
      return route.table == sys::MAIN_ROUTE_TABLE && route.destination == destination &&
             route.prefix_length == length &&
             (route.interface_index == adapter_index) == on_adapter;
    });
  };
  for (const proto::Subnet& half : exit_halves()) {
    if (!holds(half.address, half.length, true)) {
      return false;
    }
  }
  const bool way_v4 = !ways_out_of(tables.ipv4, adapter_index).empty();
  const bool way_v6 = !ways_out_of(tables.ipv6, adapter_index).empty();
  for (const base::IpAddress& address : bypass) {
    if ((address.is_v4() ? way_v4 : way_v6) && !holds(address, host_length(address), false)) {
      return false;
    }
  }
  return true;
}

bool exit_routes_intact(unsigned adapter_index, const std::optional<ExitWays>& made_with,
                        const std::vector<base::IpAddress>& bypass) {
  if (!made_with) {
    return false;
  }
  base::Result<RouteTables> tables = read_route_tables();
  // A new gateway or interface counts as a change even if the added routes are all still there,
  // since the bypass routes may point along the old way.
  if (!tables || exit_ways_of(tables->ipv4, tables->ipv6, adapter_index) != *made_with) {
    return false;
  }
  return exit_routes_in_table(*tables, adapter_index, bypass);
}

} // namespace quorvel::net

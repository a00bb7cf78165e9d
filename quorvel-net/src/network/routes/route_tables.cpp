/*
 * Reads the system's route tables and picks out what the exit code needs: the default routes
 * outside the adapter, the networks on the computer's own links, and text keys by which two
 * readings can be compared.
 */
#include "quorvel/net/network/routes/route_tables.h"

#include "quorvel/sys/adapters.h"

#include <algorithm>

namespace quorvel::net {

std::vector<TableRoute> table_routes_of(const std::vector<sys::SystemRoute>& routes,
                                        unsigned adapter_index) {
  std::vector<TableRoute> table;
  for (const sys::SystemRoute& route : routes) {
    if (route.table == sys::MAIN_ROUTE_TABLE || route.table == sys::LOCAL_ROUTE_TABLE) {
      table.push_back({proto::Subnet{route.destination, route.prefix_length},
                       route.interface_index == adapter_index});
    }
  }
  return table;
}

// Gives "via" and the gateway, "dev" and the interface name, or both joined by a space; a route
// with neither gives an empty key. The metric is not part of it.
std::string way_key(const sys::SystemRoute& route) {
  std::string key;
  if (route.gateway) {
    key = "via " + route.gateway->to_string();
  }
  if (!route.interface_name.empty()) {
    key += (key.empty() ? "dev " : " dev ") + route.interface_name;
  }
  return key;
}

std::vector<sys::SystemRoute> ways_out_of(const std::vector<sys::SystemRoute>& routes,
                                          unsigned adapter_index) {
  std::vector<sys::SystemRoute> ways;
  for (const sys::SystemRoute& route : routes) {
    if (route.table == sys::MAIN_ROUTE_TABLE && route.prefix_length == 0 &&
        route.interface_index != adapter_index) {
      ways.push_back(route);
    }
  }
  // The lowest metric comes first, so front() is the preferred way: 100 goes before 600. Equal
  // metrics are ordered by key, so that the order in which the system lists them does not look
  // like a change to exit_routes_intact.
  std::stable_sort(ways.begin(), ways.end(),
                   [](const sys::SystemRoute& a, const sys::SystemRoute& b) {
                     if (a.metric != b.metric) {
                       return a.metric < b.metric;
                     }
                     return way_key(a) < way_key(b);
                   });
  return ways;
}

std::vector<proto::Subnet> link_networks_of(const std::vector<sys::SystemRoute>& routes,
                                            unsigned adapter_index) {
  std::vector<proto::Subnet> networks;
  for (const sys::SystemRoute& route : routes) {
    // A route without a gateway reaches its network directly on the link. Default routes, the
    // adapter's own, loopback and routes with no interface are left out.
    if (route.table == sys::MAIN_ROUTE_TABLE && route.prefix_length != 0 && !route.gateway &&
        route.interface_index != 0 && route.interface_index != adapter_index &&
        route.interface_name != sys::LOOPBACK_NAME) {
      networks.push_back({route.destination, route.prefix_length});
    }
  }
  return networks;
}

// As keys carry no metric, a changed metric shows only when it changes the order of the ways.
ExitWays exit_ways_of(const std::vector<sys::SystemRoute>& ipv4,
                      const std::vector<sys::SystemRoute>& ipv6, unsigned adapter_index) {
  ExitWays ways;
  for (const sys::SystemRoute& route : ways_out_of(ipv4, adapter_index)) {
    ways.ipv4.push_back(way_key(route));
  }
  for (const sys::SystemRoute& route : ways_out_of(ipv6, adapter_index)) {
    ways.ipv6.push_back(way_key(route));
  }
  return ways;
}

// Fails as a whole if either family cannot be read, so callers never work with half the picture.
base::Result<RouteTables> read_route_tables() {
  RouteTables tables;
  auto ipv4 = sys::read_routes(base::IpFamily::V4);
  if (!ipv4) {
    return std::move(ipv4.error());
  }
  auto ipv6 = sys::read_routes(base::IpFamily::V6);
  if (!ipv6) {
    return std::move(ipv6.error());
  }
  tables.ipv4 = std::move(*ipv4);
  tables.ipv6 = std::move(*ipv6);
  return tables;
}

} // namespace quorvel::net

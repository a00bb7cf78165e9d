#pragma once
// What the system's route tables say to the server: the routes of each family with a mark
// for those on the adapter, and the computer's own ways out, its default routes elsewhere.
//
// A way is named by a key such as "via 192.0.2.1 dev eth0"; the ways of a family are in the
// order of their metrics, then their keys, so that two readings of an unchanged computer give
// the same list and a move to another network gives another.

#include "quorvel/proto/address.h"

#include "quorvel/sys/route_table.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {

struct TableRoute {
  proto::Subnet network;
  // The route's output interface is the adapter.
  bool ours = false;

  friend bool operator==(const TableRoute&, const TableRoute&) = default;
};

struct ExitWays {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;

  friend bool operator==(const ExitWays&, const ExitWays&) = default;
};

// The routes of the main table and of the kernel's local table, in their order, marked as the
// adapter's when they leave through `adapter_index`. The local table is looked up first: a
// network its routes cover never reaches a route of ours.
std::vector<TableRoute> table_routes_of(const std::vector<sys::SystemRoute>& routes,
                                        unsigned adapter_index);

// The main table's default routes among `routes` that do not leave through `adapter_index`,
// best first (lowest metric, then key).
std::vector<sys::SystemRoute> ways_out_of(const std::vector<sys::SystemRoute>& routes,
                                          unsigned adapter_index);

// The networks of the main table's routes among `routes` that reach their addresses on a link
// of the computer, without a gateway: neither the adapter's nor loopback's, nor a default.
std::vector<proto::Subnet> link_networks_of(const std::vector<sys::SystemRoute>& routes,
                                            unsigned adapter_index);

// "via <gateway> dev <interface>", either part left out when the route has none.
std::string way_key(const sys::SystemRoute& route);

ExitWays exit_ways_of(const std::vector<sys::SystemRoute>& ipv4,
                      const std::vector<sys::SystemRoute>& ipv6, unsigned adapter_index);

// Both families' routes as the system holds them now.
struct RouteTables {
  std::vector<sys::SystemRoute> ipv4;
  std::vector<sys::SystemRoute> ipv6;
};

// Reads both families. Fails with the system's error of the first family that cannot be read.
base::Result<RouteTables> read_route_tables();

} // namespace quorvel::net

#pragma once
// The system's routes, changed and read through the kernel's routing socket in the calling
// thread's network namespace; nothing here reads the text of a tool.
//
// Every route this layer makes carries ROUTE_PROTOCOL, a route protocol number of our own, so
// that whatever we made is found again, and removed, even without a record of it.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

// Not among the numbers of /etc/iproute2/rt_protos.
inline constexpr std::uint8_t ROUTE_PROTOCOL = 77;
// The table that ordinary lookups use.
inline constexpr std::uint32_t MAIN_ROUTE_TABLE = 254;
// The kernel's own table of the computer's local and broadcast addresses, looked up before the
// main table.
inline constexpr std::uint32_t LOCAL_ROUTE_TABLE = 255;

// A route this layer makes: in the main table, of protocol ROUTE_PROTOCOL.
struct RouteSpec {
  base::IpAddress destination;
  std::uint8_t prefix_length = 0;
  unsigned interface_index = 0;
  std::optional<base::IpAddress> gateway;
  // The source the system gives traffic that takes the route.
  std::optional<base::IpAddress> preferred_source;
  std::uint32_t metric = 0;

  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

// A unicast route as the system holds it.
struct SystemRoute {
  // Masked to the prefix.
  base::IpAddress destination;
  std::uint8_t prefix_length = 0;
  std::optional<base::IpAddress> gateway;
  // 0 for a route without an output interface.
  unsigned interface_index = 0;
  // The interface's name, or empty when it has none.
  std::string interface_name;
  std::uint32_t metric = 0;
  std::uint8_t protocol = 0;
  std::uint32_t table = MAIN_ROUTE_TABLE;

  friend bool operator==(const SystemRoute&, const SystemRoute&) = default;
};

// Adds the route, or replaces the one with the same destination, metric and table. Fails with
// the system's error.
base::Result<void> add_route(const RouteSpec& route);

// Removes the route of that destination, metric and interface; one that is not there is no
// failure. Fails with the system's error.
base::Result<void> remove_route(const RouteSpec& route);

// The unicast routes of `family` in every table, in the order the system gives them.
base::Result<std::vector<SystemRoute>> read_routes(base::IpFamily family);

// The way the system sends traffic to `destination` now, as its own lookup finds it (rules and
// every table considered): the output interface and the gateway, none when the destination is
// on the interface's link. Fails with the system's error, of kind NotFound when the way is no
// unicast route (a local address, a blackhole).
base::Result<SystemRoute> look_up_route(const base::IpAddress& destination);

// Removes every route of both families that carries ROUTE_PROTOCOL, in every table; the
// number of routes removed. Fails with the system's error of the first route that could not
// be removed, after trying the others.
base::Result<std::size_t> remove_routes_of_our_protocol();

// Removes every route of the main table with exactly this destination, on whatever interface
// and of whatever protocol; none is no failure.
base::Result<std::size_t> remove_routes_to(const base::IpAddress& destination,
                                           std::uint8_t prefix_length);

} // namespace quorvel::sys

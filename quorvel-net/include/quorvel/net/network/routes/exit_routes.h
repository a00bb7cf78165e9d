#pragma once
// The exit's routes: four halves on the adapter that together cover every address, so that
// all traffic leaves through the private network while the computer's own default routes stay
// in place, and host routes for the addresses that must still be reached the computer's own
// way (the bypass addresses), each the way the system reached it before the halves went in:
// on its link, through the route that covers it, or through the best way out of its family.

#include "quorvel/net/network/routes/route_tables.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {

inline constexpr std::uint32_t EXIT_ROUTE_METRIC = 1;
inline constexpr std::uint32_t BYPASS_ROUTE_METRIC = 1;

// 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1.
std::vector<proto::Subnet> exit_halves();

// Each address with 32 or 128, as text ("192.0.2.1/32").
std::vector<std::string> host_prefixes(const std::vector<base::IpAddress>& addresses);

// The sources the adapter's routes give the traffic they carry: the adapter's first address
// of each family, when it has one.
struct RouteSources {
  std::optional<base::IpAddress> ipv4;
  std::optional<base::IpAddress> ipv6;
};

struct ExitRoutesMade {
  // The ways out read before the routes were made; none when they could not be read.
  std::optional<ExitWays> ways;
  // The last failure among the halves and the bypass routes; each was tried.
  base::Result<void> outcome;
};

// Makes the four halves on the adapter (each made anew) and the bypass host routes; a family
// without a way out gets no bypass routes, and an address that the system sent through the
// adapter (or could not say how) takes the best way out of its family. The bypass routes of
// an earlier exit are the caller's to remove first (`remove_bypass_routes`).
ExitRoutesMade make_exit_routes(unsigned adapter_index, const RouteSources& sources,
                                const std::vector<base::IpAddress>& bypass);

// Removes the four halves; one that is gone already is no failure.
base::Result<void> remove_exit_routes(unsigned adapter_index);

// Removes every main-table route of each bypass address's host prefix, on whatever
// interface; none is no failure. Fails with the first failure, after trying all.
base::Result<void> remove_bypass_routes(const std::vector<base::IpAddress>& bypass);

// Whether the tables hold the four halves on the adapter and, for each family that has a way
// out, a host route off the adapter for each bypass address of that family.
bool exit_routes_in_table(const RouteTables& tables, unsigned adapter_index,
                          const std::vector<base::IpAddress>& bypass);

// Whether the exit made with `made_with` is still in place: the ways out are the same and the
// tables hold its routes. False when they cannot be read or nothing was made.
bool exit_routes_intact(unsigned adapter_index, const std::optional<ExitWays>& made_with,
                        const std::vector<base::IpAddress>& bypass);

} // namespace quorvel::net

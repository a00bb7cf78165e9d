/*
 * Builds lists of kernel routes by hand and checks what is read from them: the default routes that
 * lead out beside the adapter, the routed destinations with a mark for the adapter's own, and
 * whether the routes an exit needs are present. `route` fills a record and `ip` its addresses, so
 * the kernel's own tables are not touched. The functions under test learn of the adapter through
 * its interface index. Results are compared as whole values, so their order counts too.
 */
#include "quorvel/net/network/routes/exit_routes.h"
#include "quorvel/net/network/routes/route_tables.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

constexpr unsigned TUN = 9;

// Meant for literals that are known to parse; a text that is no address has no result to take the
// value of.
base::IpAddress ip(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

// With the defaults this is an on-link route of the main table with metric 0; tests name only what
// differs from that.
sys::SystemRoute route(std::string_view destination, std::uint8_t length, unsigned index,
                       std::string name, std::optional<std::string_view> gateway = std::nullopt,
                       std::uint32_t metric = 0, std::uint32_t table = sys::MAIN_ROUTE_TABLE) {
  sys::SystemRoute made;
  made.destination = ip(destination);
  made.prefix_length = length;
  made.interface_index = index;
  made.interface_name = std::move(name);
  if (gateway) {
    made.gateway = ip(*gateway);
  }
  made.metric = metric;
  made.table = table;
  return made;
}

TEST(ExitWays, AreTheMainTablesDefaultRoutesOffTheAdapterByMetricThenKey) {
  const std::vector<sys::SystemRoute> ipv4{
      route("0.0.0.0", 0, 2, "eth0", "10.0.0.1", 100),
      route("10.0.0.0", 8, 2, "eth0"),
      route("0.0.0.0", 0, 3, "eth1", "10.1.0.1", 50),
      route("0.0.0.0", 0, TUN, "quorvel", std::nullopt, 0),
      route("0.0.0.0", 0, 4, "wlan0", "10.2.0.1", 1, 100),
      route("0.0.0.0", 0, 5, "ppp0", std::nullopt, 100),
      route("0.0.0.0", 0, 1, "eth9", "10.0.0.9", 100),
  };
  const std::vector<sys::SystemRoute> ipv6{
      route("::", 0, 2, "eth0", "fe80::1", 1024),
      route("::", 1, TUN, "quorvel", std::nullopt, 1),
  };
  EXPECT_EQ(exit_ways_of(ipv4, ipv6, TUN),
            (ExitWays{{"via 10.1.0.1 dev eth1", "dev ppp0", "via 10.0.0.1 dev eth0",
                       "via 10.0.0.9 dev eth9"},
                      {"via fe80::1 dev eth0"}}));
  EXPECT_EQ(exit_ways_of({}, {}, TUN), ExitWays{});
}

// A network the kernel keeps for the computer itself ("local 10.2.0.0/16 dev lo") is never
// routed to a machine, however our route reads.
TEST(TableRoutes, TheKernelsLocalTableCountsAsTheComputersOwn) {
  // Both routes are in the local table, and both are listed; only the one on the adapter's
  // interface is marked true.
  const std::vector<sys::SystemRoute> routes{
      route("10.2.0.0", 16, 1, "lo", std::nullopt, 0, sys::LOCAL_ROUTE_TABLE),
      route("198.18.16.7", 32, TUN, "quorvel", std::nullopt, 0, sys::LOCAL_ROUTE_TABLE),
  };
  EXPECT_EQ(table_routes_of(routes, TUN), (std::vector<TableRoute>{
                                              {{ip("10.2.0.0"), 16}, false},
                                              {{ip("198.18.16.7"), 32}, true},
                                          }));
}

TEST(TableRoutes, MarkTheAdaptersRoutesOfTheMainTable) {
  const std::vector<sys::SystemRoute> routes{
      route("10.1.0.0", 16, TUN, "quorvel", std::nullopt, 4000),
      route("10.0.0.0", 8, 2, "eth0"),
      route("10.9.0.0", 16, TUN, "quorvel", std::nullopt, 0, 100),
  };
  // The adapter's route in table 100 is left out altogether instead of being listed as false, the
  // metric of 4000 changes nothing, and the order of the input is kept.
  EXPECT_EQ(table_routes_of(routes, TUN),
            (std::vector<TableRoute>{{{ip("10.1.0.0"), 16}, true}, {{ip("10.0.0.0"), 8}, false}}));
}

TEST(ExitRoutesInTable, NeedTheFourHalvesAndABypassRoutePerFamilyWithAWay) {
  // Two /1 routes cover every address of a family and, being longer than /0, win over the default
  // route while it stays in place.
  const std::vector<sys::SystemRoute> halves_v4{route("0.0.0.0", 1, TUN, "quorvel"),
                                                route("128.0.0.0", 1, TUN, "quorvel")};
  const std::vector<sys::SystemRoute> halves_v6{route("::", 1, TUN, "quorvel"),
                                                route("8000::", 1, TUN, "quorvel")};
  // Takes the list by value, so the shared halves stay as they are for the next case.
  auto with = [](std::vector<sys::SystemRoute> routes,
                 std::initializer_list<sys::SystemRoute> more) {
    routes.insert(routes.end(), more);
    return routes;
  };
  const sys::SystemRoute way_v4 = route("0.0.0.0", 0, 2, "eth0", "10.0.0.1", 100);
  // A /32 wins over the halves, so packets to this one address still leave through eth0.
  const sys::SystemRoute bypass_v4 = route("192.0.2.10", 32, 2, "eth0", "10.0.0.1", 1);
  struct Case {
    const char* name;
    RouteTables tables;
    std::vector<base::IpAddress> bypass;
    bool want;
  };
  // The first case also asks for a bypass to 2001:db8::10 and passes without such a route, because
  // the IPv6 table has no default route to go out by. The halves, in contrast, are needed in both
  // families even when no bypass is asked for.
  const Case cases[] = {
      {"halves and the bypass route",
       {with(halves_v4, {way_v4, bypass_v4}), halves_v6},
       {ip("192.0.2.10"), ip("2001:db8::10")},
       true},
      {"a half taken away",
       {with({halves_v4[0]}, {way_v4, bypass_v4}), halves_v6},
       {ip("192.0.2.10")},
       false},
      {"no IPv6 routes at all", {with(halves_v4, {way_v4, bypass_v4}), {}}, {}, false},
      {"a half on another interface",
       {with({halves_v4[0], route("128.0.0.0", 1, 2, "eth0")}, {way_v4}), halves_v6},
       {},
       false},
      {"the bypass route taken away",
       {with(halves_v4, {way_v4}), halves_v6},
       {ip("192.0.2.10")},
       false},
      {"a bypass route on the adapter does not count",
       {with(halves_v4, {way_v4, route("192.0.2.10", 32, TUN, "quorvel")}), halves_v6},
       {ip("192.0.2.10")},
       false},
      {"no way out: no bypass route looked for", {halves_v4, halves_v6}, {ip("192.0.2.10")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exit_routes_in_table(c.tables, TUN, c.bypass), c.want);
  }
}

// The prefix length is the full width of the address's family, 32 or 128 bits.
TEST(HostPrefixes, AreTheWholeAddresses) {
  EXPECT_EQ(host_prefixes({ip("192.0.2.1"), ip("2001:db8::1")}),
            (std::vector<std::string>{"192.0.2.1/32", "2001:db8::1/128"}));
}

} // namespace
} // namespace quorvel::net

// Addresses and routes made and read through the routing socket, in a network namespace of
// the test's own, and checked against what iproute2 reports.

#include "quorvel/sys/adapter_addresses.h"
#include "quorvel/sys/route_table.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/sys/testing/network_namespace.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>

namespace quorvel::sys {
namespace {
namespace asio = boost::asio;

// Meant for the literals of these tests: the parsed value is taken without a check, so the text
// has to be a valid address.
base::IpAddress ip(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

// The `addr_info` entry of `local` in `ip -j addr` output, or null.
nlohmann::json address_entry(const nlohmann::json& links, const std::string& local) {
  // Links without `addr_info` and entries without `local` fall back to defaults and are passed
  // over. The match is returned as a copy, so callers test it with is_null().
  for (const auto& link : links) {
    for (const auto& entry : link.value("addr_info", nlohmann::json::array())) {
      if (entry.value("local", "") == local) {
        return entry;
      }
    }
  }
  return nullptr;
}

// The route to `destination` in `ip -j route show table all` output, or null.
nlohmann::json route_entry(const nlohmann::json& routes, const std::string& destination,
                           const std::string& device) {
  for (const auto& route : routes) {
    // An entry without a `type` counts as unicast. The filter matters because `table all` includes
    // the kernel's local routes, which exist for a device's own addresses and would otherwise
    // match a host address.
    if (route.value("dst", "") == destination && route.value("dev", "") == device &&
        route.value("type", "unicast") == "unicast") {
      return route;
    }
  }
  return nullptr;
}

// The callback does the work inside the namespace and only records into `seen`, stopping at the
// first error with its text in `failure`. The assertions follow once it has returned. When no
// namespace can be had, the helper returns the reason and the test is skipped.
TEST(AdapterAddresses, HostAddressesAreNeverASourceAndIpv6SkipsDetection) {
  struct Seen {
    std::string failure;
    nlohmann::json before;
    nlohmann::json routes;
    std::vector<AdapterAddress> read;
    nlohmann::json after;
    bool removed_twice = false;
  } seen;
  auto skipped = testing::in_new_network_namespace([&seen] {
    asio::io_context io;
    auto opened = TunAdapter::open(io.get_executor());
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    const unsigned index = opened->adapter->interface_index();
    const AdapterAddress wanted[] = {
        {ip("100.64.0.1"), 20, AddressUse::Source},
        {ip("100.64.15.254"), 32, AddressUse::NeverSource},
        {ip("fd00:1:2::1"), 48, AddressUse::Source},
        {ip("fd00:1:2::35"), 128, AddressUse::NeverSource},
    };
    for (const AdapterAddress& address : wanted) {
      if (auto added = add_adapter_address(index, address); !added) {
        seen.failure = added.error().chain_text();
        return;
      }
    }
    // Adding again replaces rather than fails.
    if (auto again = add_adapter_address(index, wanted[1]); !again) {
      seen.failure = again.error().chain_text();
      return;
    }
    seen.before = testing::json_output("ip -j addr show dev quorvel");
    seen.routes = testing::json_output("ip -j route show table all");
    // The kernel gives the device a link-local address of its own.
    for (const AdapterAddress& address :
         read_adapter_addresses(index).value_or(std::vector<AdapterAddress>{})) {
      const base::Ipv6Address* v6 = address.address.v6();
      // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so
      // 0x80 to 0xbf fit. Addresses without an IPv6 form give a null pointer and are kept.
      if (!(v6 && v6->octets[0] == 0xfe && (v6->octets[1] & 0xc0) == 0x80)) {
        seen.read.push_back(address);
      }
    }
    auto removed = remove_adapter_address(index, ip("100.64.15.254"));
    auto removed_v6 = remove_adapter_address(index, ip("fd00:1:2::35"));
    // True only if both first removals worked and removing the IPv4 address once more, when it is
    // already gone, still counts as success.
    seen.removed_twice =
        removed && removed_v6 && remove_adapter_address(index, ip("100.64.15.254")).has_value();
    seen.after = testing::json_output("ip -j addr show dev quorvel");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  const auto first = address_entry(seen.before, "100.64.0.1");
  ASSERT_FALSE(first.is_null()) << seen.before.dump();
  EXPECT_EQ(first["prefixlen"], 20);
  EXPECT_FALSE(first.value("noprefixroute", false));
  const auto host = address_entry(seen.before, "100.64.15.254");
  ASSERT_FALSE(host.is_null()) << seen.before.dump();
  EXPECT_EQ(host["prefixlen"], 32);
  // This flag keeps the kernel from adding a route for the address's prefix; the first address
  // must lack it, since its network route is wanted.
  EXPECT_TRUE(host.value("noprefixroute", false)) << host.dump();
  const auto first_v6 = address_entry(seen.before, "fd00:1:2::1");
  ASSERT_FALSE(first_v6.is_null()) << seen.before.dump();
  EXPECT_EQ(first_v6["prefixlen"], 48);
  // `nodad` skips duplicate address detection. Without it a new IPv6 address stays tentative, and
  // cannot be used, until detection ends.
  EXPECT_TRUE(first_v6.value("nodad", false)) << first_v6.dump();
  EXPECT_FALSE(first_v6.value("tentative", false)) << first_v6.dump();
  const auto host_v6 = address_entry(seen.before, "fd00:1:2::35");
  ASSERT_FALSE(host_v6.is_null()) << seen.before.dump();
  EXPECT_TRUE(host_v6.value("noprefixroute", false)) << host_v6.dump();
  EXPECT_TRUE(host_v6.value("nodad", false)) << host_v6.dump();
  // A preferred lifetime of 0 makes the address deprecated: it still receives, but the kernel
  // avoids it as a source while another address will do.
  EXPECT_EQ(host_v6["preferred_life_time"], 0) << host_v6.dump();

  // The kernel routes the first addresses' networks, and not the host addresses'.
  for (const char* network : {"100.64.0.0/20", "fd00:1:2::/48"}) {
    SCOPED_TRACE(network);
    const auto route = route_entry(seen.routes, network, "quorvel");
    ASSERT_FALSE(route.is_null()) << seen.routes.dump();
    // Left to itself the kernel would give such routes metric 0 for IPv4 and 256 for IPv6, so 5
    // for both shows that it was set.
    EXPECT_EQ(route["metric"], 5);
  }
  EXPECT_TRUE(route_entry(seen.routes, "100.64.15.254", "quorvel").is_null()) << seen.routes.dump();

  // The order counts too: the IPv6 host address is listed ahead of the one added before it. The
  // intended use of each address must also survive the trip through the kernel.
  EXPECT_EQ(seen.read, (std::vector<AdapterAddress>{
                           {ip("100.64.0.1"), 20, AddressUse::Source},
                           {ip("100.64.15.254"), 32, AddressUse::NeverSource},
                           {ip("fd00:1:2::35"), 128, AddressUse::NeverSource},
                           {ip("fd00:1:2::1"), 48, AddressUse::Source},
                       }));
  EXPECT_TRUE(seen.removed_twice);
  EXPECT_TRUE(address_entry(seen.after, "100.64.15.254").is_null()) << seen.after.dump();
  EXPECT_TRUE(address_entry(seen.after, "fd00:1:2::35").is_null()) << seen.after.dump();
  // Removing the host address must leave the other address of the same network in place.
  EXPECT_FALSE(address_entry(seen.after, "100.64.0.1").is_null()) << seen.after.dump();
}

TEST(RouteTable, MakesReadsAndRemovesRoutesByTheirProtocol) {
  struct Seen {
    std::string failure;
    nlohmann::json made;
    std::vector<SystemRoute> v4;
    std::vector<SystemRoute> v6;
    std::size_t bypass_removed = 0;
    std::size_t ours_removed = 0;
    nlohmann::json after;
  } seen;
  auto skipped = testing::in_new_network_namespace([&seen] {
    asio::io_context io;
    auto opened = TunAdapter::open(io.get_executor());
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    const unsigned tun = opened->adapter->interface_index();
    // The veth pair serves as the ordinary network, with default routes that iproute2 made and the
    // removals below must spare. Both ends are brought up because one end has no carrier while its
    // peer is down.
    if (!testing::run_here("ip link add eth7 type veth peer name eth8 && ip link set eth8 up && "
                           "ip link set eth7 up && "
                           "ip addr add 10.99.0.2/24 dev eth7 && "
                           "ip route add default via 10.99.0.1 dev eth7 metric 100 && "
                           "ip -6 addr add fd00:99::2/64 dev eth7 nodad && "
                           "ip -6 route add default via fd00:99::1 dev eth7 metric 200")) {
      seen.failure = "cannot make a veth pair with iproute2";
      return;
    }
    // Interface numbers belong to a namespace, so the lookup has to happen in here.
    const unsigned eth7 = ::if_nametoindex("eth7");
    // This address has to exist before the routes are made: the kernel refuses a preferred source
    // that is not an address of the machine, and the first route names this one.
    auto first = add_adapter_address(tun, {ip("100.64.0.1"), 20, AddressUse::Source});
    if (!first) {
      seen.failure = first.error().chain_text();
      return;
    }
    const RouteSpec made[] = {
        {ip("10.1.0.0"), 16, tun, std::nullopt, ip("100.64.0.1"), 4000},
        {ip("0.0.0.0"), 1, tun, std::nullopt, std::nullopt, 1},
        {ip("128.0.0.0"), 1, tun, std::nullopt, std::nullopt, 1},
        {ip("::"), 1, tun, std::nullopt, std::nullopt, 1},
        {ip("8000::"), 1, tun, std::nullopt, std::nullopt, 1},
        {ip("192.0.2.10"), 32, eth7, ip("10.99.0.1"), std::nullopt, 1},
    };
    for (const RouteSpec& route : made) {
      if (auto added = add_route(route); !added) {
        seen.failure = added.error().chain_text();
        return;
      }
    }
    // Again: replaced, not refused.
    if (auto again = add_route(made[0]); !again) {
      seen.failure = again.error().chain_text();
      return;
    }
    seen.made = testing::json_output("ip -j route show table all");
    seen.v4 = read_routes(base::IpFamily::V4).value_or(std::vector<SystemRoute>{});
    seen.v6 = read_routes(base::IpFamily::V6).value_or(std::vector<SystemRoute>{});
    // 99 stands for a failed call; it matches neither count expected below.
    seen.bypass_removed = remove_routes_to(ip("192.0.2.10"), 32).value_or(99);
    // A route that is gone already is no failure.
    if (auto gone = remove_route(made[5]); !gone) {
      seen.failure = gone.error().chain_text();
      return;
    }
    // Has to follow the snapshots above, which need these routes in place.
    seen.ours_removed = remove_routes_of_our_protocol().value_or(99);
    seen.after = testing::json_output("ip -j route show table all");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  const auto network = route_entry(seen.made, "10.1.0.0/16", "quorvel");
  ASSERT_FALSE(network.is_null()) << seen.made.dump();
  EXPECT_EQ(network["metric"], 4000);
  // iproute2 prints a protocol it has no name for as its number, in a string.
  EXPECT_EQ(network["protocol"], "77");
  EXPECT_EQ(network["prefsrc"], "100.64.0.1");
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    SCOPED_TRACE(half);
    const auto route = route_entry(seen.made, half, "quorvel");
    ASSERT_FALSE(route.is_null()) << seen.made.dump();
    EXPECT_EQ(route["metric"], 1);
  }
  const auto bypass = route_entry(seen.made, "192.0.2.10", "eth7");
  ASSERT_FALSE(bypass.is_null()) << seen.made.dump();
  EXPECT_EQ(bypass["gateway"], "10.99.0.1");
  EXPECT_EQ(bypass["metric"], 1);
  EXPECT_EQ(bypass["protocol"], "77");

  auto find = [](const std::vector<SystemRoute>& routes, std::string_view destination,
                 std::uint8_t length) -> const SystemRoute* {
    for (const SystemRoute& route : routes) {
      // The routes read may belong to other tables as well, so the table is part of the match. A
      // default route has length 0 here, where iproute2 writes "default".
      if (route.destination == ip(destination) && route.prefix_length == length &&
          route.table == MAIN_ROUTE_TABLE) {
        return &route;
      }
    }
    return nullptr;
  };
  const SystemRoute* default_v4 = find(seen.v4, "0.0.0.0", 0);
  ASSERT_NE(default_v4, nullptr);
  EXPECT_EQ(default_v4->gateway, ip("10.99.0.1"));
  EXPECT_EQ(default_v4->interface_name, "eth7");
  EXPECT_EQ(default_v4->metric, 100u);
  // The removal by protocol goes by this field, so a route made by iproute2 must not read as ours.
  EXPECT_NE(default_v4->protocol, ROUTE_PROTOCOL);
  const SystemRoute* default_v6 = find(seen.v6, "::", 0);
  ASSERT_NE(default_v6, nullptr);
  EXPECT_EQ(default_v6->gateway, ip("fd00:99::1"));
  EXPECT_EQ(default_v6->metric, 200u);
  const SystemRoute* ours = find(seen.v4, "10.1.0.0", 16);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->interface_name, "quorvel");
  EXPECT_EQ(ours->protocol, ROUTE_PROTOCOL);
  EXPECT_EQ(ours->metric, 4000u);

  // Exactly one: the default routes and the half that also covers this address do not count as
  // routes to it.
  EXPECT_EQ(seen.bypass_removed, 1u);
  // The network route and the four halves.
  EXPECT_EQ(seen.ours_removed, 5u);
  for (const auto& route : seen.after) {
    EXPECT_NE(route.value("protocol", ""), "77") << route.dump();
  }
  EXPECT_FALSE(route_entry(seen.after, "default", "eth7").is_null()) << seen.after.dump();
  // The kernel made this route itself when the address was added, under its own protocol, so it
  // outlives the removal.
  EXPECT_FALSE(route_entry(seen.after, "100.64.0.0/20", "quorvel").is_null()) << seen.after.dump();
}

} // namespace
} // namespace quorvel::sys

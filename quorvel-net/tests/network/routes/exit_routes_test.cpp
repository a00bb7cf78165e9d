// The exit's routes and the networks' routes on a real adapter, in a network namespace of the
// test's own with a veth pair as the computer's way out.

#include "quorvel/net/network/routes/adapter_routes.h"
#include "quorvel/net/network/routes/exit_routes.h"

#include "../../addresses.h"
#include "veth_way_out.h"

#include "quorvel/sys/adapter_addresses.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/tun_adapter.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::net {
namespace {

using testing::address;

// The main-table route to `destination` in `ip -j route` output, or null.
nlohmann::json route_to(const nlohmann::json& routes, const std::string& destination) {
  for (const auto& route : routes) {
    if (route.value("dst", "") == destination && route.value("type", "unicast") == "unicast" &&
        route.value("table", "main") == "main") {
      return route;
    }
  }
  return nullptr;
}

TEST(ExitRoutes, SendEverythingThroughTheAdapterButTheBypassAddresses) {
  struct Seen {
    std::string failure;
    std::optional<ExitWays> ways;
    nlohmann::json made;
    bool intact = false;
    bool intact_after_half_deleted = true;
    bool intact_after_remaking = false;
    bool intact_after_moving = true;
    nlohmann::json network_route;
    nlohmann::json after;
  } seen;
  auto skipped = sys::testing::in_new_network_namespace([&seen] {
    boost::asio::io_context io;
    auto opened = testing::open_adapter_beside_veth(
        io, "ip -6 addr add fd00:99::2/64 dev eth7 nodad && "
            "ip -6 route add default via fd00:99::1 dev eth7 metric 200");
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    const unsigned tun = opened->adapter->interface_index();
    for (const sys::AdapterAddress& first : {sys::AdapterAddress{address("100.64.0.1"), 20},
                                             sys::AdapterAddress{address("fd7a:1::1"), 48}}) {
      if (auto added = sys::add_adapter_address(tun, first); !added) {
        seen.failure = added.error().chain_text();
        return;
      }
    }
    const std::vector<base::IpAddress> bypass{address("192.0.2.10"), address("2001:db8::10")};
    const RouteSources sources{address("100.64.0.1"), address("fd7a:1::1")};
    ExitRoutesMade made = make_exit_routes(tun, sources, bypass);
    if (!made.outcome) {
      seen.failure = made.outcome.error().chain_text();
      return;
    }
    seen.ways = made.ways;
    seen.made = sys::testing::json_output("ip -j route show table all");
    seen.intact = exit_routes_intact(tun, made.ways, bypass);
    sys::testing::run_here("ip route del 128.0.0.0/1 dev quorvel");
    seen.intact_after_half_deleted = exit_routes_intact(tun, made.ways, bypass);
    made = make_exit_routes(tun, sources, bypass);
    seen.intact_after_remaking = made.outcome && exit_routes_intact(tun, made.ways, bypass);
    // The computer moves to another network: its way out changes.
    sys::testing::run_here("ip route replace default via 10.99.0.3 dev eth7 metric 100");
    seen.intact_after_moving = exit_routes_intact(tun, made.ways, bypass);

    if (auto routed = add_network_route(tun, {address("10.1.0.0"), 16}, address("100.64.0.1"));
        !routed) {
      seen.failure = routed.error().chain_text();
      return;
    }
    seen.network_route =
        route_to(sys::testing::json_output("ip -j route show table all"), "10.1.0.0/16");
    auto removed = remove_network_route(tun, {address("10.1.0.0"), 16});
    auto halves = remove_exit_routes(tun);
    auto bypassed = remove_bypass_routes(bypass);
    auto again = remove_exit_routes(tun);
    if (!removed || !halves || !bypassed || !again) {
      seen.failure = "removing the routes failed";
      return;
    }
    seen.after = sys::testing::json_output("ip -j route show table all");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.ways, (ExitWays{{"via 10.99.0.1 dev eth7"}, {"via fd00:99::1 dev eth7"}}));
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    SCOPED_TRACE(half);
    const auto route = route_to(seen.made, half);
    ASSERT_FALSE(route.is_null()) << seen.made.dump();
    EXPECT_EQ(route["dev"], "quorvel");
    EXPECT_EQ(route["metric"], 1);
  }
  EXPECT_EQ(route_to(seen.made, "0.0.0.0/1")["prefsrc"], "100.64.0.1");
  const auto bypass_v4 = route_to(seen.made, "192.0.2.10");
  ASSERT_FALSE(bypass_v4.is_null()) << seen.made.dump();
  EXPECT_EQ(bypass_v4["gateway"], "10.99.0.1");
  EXPECT_EQ(bypass_v4["dev"], "eth7");
  EXPECT_EQ(bypass_v4["metric"], 1);
  EXPECT_EQ(bypass_v4["protocol"], "77");
  const auto bypass_v6 = route_to(seen.made, "2001:db8::10");
  ASSERT_FALSE(bypass_v6.is_null()) << seen.made.dump();
  EXPECT_EQ(bypass_v6["gateway"], "fd00:99::1");
  EXPECT_TRUE(seen.intact);
  EXPECT_FALSE(seen.intact_after_half_deleted);
  EXPECT_TRUE(seen.intact_after_remaking);
  EXPECT_FALSE(seen.intact_after_moving);
  ASSERT_FALSE(seen.network_route.is_null());
  EXPECT_EQ(seen.network_route["dev"], "quorvel");
  EXPECT_EQ(seen.network_route["metric"], 4000);
  EXPECT_EQ(seen.network_route["prefsrc"], "100.64.0.1");
  for (const char* gone : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "192.0.2.10",
                           "2001:db8::10", "10.1.0.0/16"}) {
    EXPECT_TRUE(route_to(seen.after, gone).is_null()) << gone << " " << seen.after.dump();
  }
  EXPECT_FALSE(route_to(seen.after, "default").is_null()) << seen.after.dump();
}

// The exit's machine or a relay on the computer's own network, or behind a route other than
// the default one, is reached that way still: a host route by the default gateway would take
// it from its link to a router that may not send it back.
TEST(ExitRoutes, BypassAddressesKeepTheWayTheComputerReachesThem) {
  struct Case {
    const char* address;
    // Null: on the link, without a gateway.
    const char* gateway;
  };
  const Case cases[] = {
      {"10.99.0.5", nullptr},  {"198.51.100.9", "10.99.0.7"},   {"192.0.2.10", "10.99.0.1"},
      {"fd00:99::5", nullptr}, {"2001:db8:5::9", "fd00:99::7"}, {"2001:db8::10", "fd00:99::1"},
  };
  std::vector<base::IpAddress> bypass;
  for (const Case& c : cases) {
    bypass.push_back(address(c.address));
  }
  struct Seen {
    std::string failure;
    nlohmann::json made;
    // After the bypass routes were taken back and made again while the halves stayed.
    nlohmann::json remade;
  } seen;
  auto skipped = sys::testing::in_new_network_namespace([&seen, &bypass] {
    boost::asio::io_context io;
    auto opened = testing::open_adapter_beside_veth(
        io, "ip route add 198.51.100.0/24 via 10.99.0.7 dev eth7 && "
            "ip -6 addr add fd00:99::2/64 dev eth7 nodad && "
            "ip -6 route add default via fd00:99::1 dev eth7 metric 200 && "
            "ip -6 route add 2001:db8:5::/48 via fd00:99::7 dev eth7");
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    const unsigned tun = opened->adapter->interface_index();
    const RouteSources sources;
    ExitRoutesMade made = make_exit_routes(tun, sources, bypass);
    if (!made.outcome) {
      seen.failure = made.outcome.error().chain_text();
      return;
    }
    seen.made = sys::testing::json_output("ip -j route show table all");
    ExitRoutesMade again;
    if (auto removed = remove_bypass_routes(bypass); removed) {
      again = make_exit_routes(tun, sources, bypass);
    } else {
      again.outcome = std::move(removed);
    }
    if (!again.outcome) {
      seen.failure = again.outcome.error().chain_text();
      return;
    }
    seen.remade = sys::testing::json_output("ip -j route show table all");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  const std::pair<const char*, const nlohmann::json*> tables[] = {{"made", &seen.made},
                                                                  {"remade", &seen.remade}};
  for (const auto& [name, routes] : tables) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.address);
      const auto route = route_to(*routes, c.address);
      ASSERT_FALSE(route.is_null()) << routes->dump();
      EXPECT_EQ(route["dev"], "eth7");
      if (c.gateway == nullptr) {
        EXPECT_FALSE(route.contains("gateway")) << route.dump();
      } else {
        EXPECT_EQ(route.value("gateway", ""), c.gateway);
      }
    }
  }
}

} // namespace
} // namespace quorvel::net

#include "quorvel/net/network/apply/system_changes.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"
#include "quorvel/net/network/owner/system_owner.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include "../../addresses.h"
#include "quorvel/net/testing/fake_net_system.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using ip::NetCallerRole;
using namespace std::chrono_literals;
using testing::address;
using testing::FakeNetSystem;
using testing::net;
using testing::v4;
using testing::v6;

// A network's plan: its /20 and /48, this device's host number in both.
ip::AdapterPlan device_plan(std::string_view block, std::string_view prefix, unsigned host,
                            bool with_ipv4 = true) {
  const base::Ipv4Address base = v4(block);
  base::Ipv6Address own = v6(prefix);
  own.octets[15] = static_cast<std::uint8_t>(host);
  std::optional<base::Ipv4Address> own_ipv4;
  if (with_ipv4) {
    own_ipv4 = ipv4_of_number(ipv4_number(base) + host);
  }
  return {base, v6(prefix), own_ipv4, own, false};
}

class SystemChangesTest : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    base::log::set_filter(
        *base::log::Filter::parse("error," + std::string(SERVER_LOG_TARGET) + "=info"));
  }
  void TearDown() override { base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"}); }

  // What the pass logged.
  std::string logged_pass(base::Clock::time_point now = {}) {
    ::testing::internal::CaptureStderr();
    pass(now);
    return ::testing::internal::GetCapturedStderr();
  }
  CallerWishes& wishes_of(NetCallerRole part) { return holders_.at(part).wishes; }
  // The calls of one kind ("route", "exit", "firewall", "names", "strict"), in order.
  std::vector<std::string> calls_about(std::string_view kind) const {
    std::vector<std::string> calls;
    std::copy_if(system_.calls.begin(), system_.calls.end(), std::back_inserter(calls),
                 [&](const std::string& call) { return call.starts_with(kind); });
    return calls;
  }
  // `as_root`: root or the network service's account at the other end, else an allowed one.
  void hold(NetCallerRole part, CallerNumber caller, std::optional<ip::AdapterPlan> plan,
            bool as_root = true) {
    auto [entry, added] = holders_.insert_or_assign(
        part, CallerClaim(make_caller_outbox(io_.get_executor()).sender, caller, {}));
    entry->second.wishes.adapter_plan = std::move(plan);
    entry->second.may_serve_every_name = as_root;
  }
  void pass(base::Clock::time_point now = {}) {
    system_.calls.clear();
    applier_.apply_system_changes(adapter_, holders_, journal_, shared_, now);
  }
  // The calls about the adapter's addresses, in order.
  std::vector<std::string> address_calls() const {
    std::vector<std::string> calls;
    std::copy_if(system_.calls.begin(), system_.calls.end(), std::back_inserter(calls),
                 [](const std::string& call) {
                   return call.starts_with("add ") || call.starts_with("remove ");
                 });
    return calls;
  }
  std::optional<base::Ipv4Address> range_of(NetCallerRole part) {
    return holders_.at(part).ipv4_range;
  }
  std::vector<std::string> problems() const {
    std::vector<std::string> texts;
    for (const Problem& problem : adapter_.problems) {
      texts.push_back(problem.message);
    }
    return texts;
  }

  boost::asio::io_context io_;
  FakeNetSystem system_;
  SystemChanges applier_{system_};
  AdapterRecord adapter_;
  Holders holders_;
  ChangeJournal journal_;
  SharedAdapterState shared_;
};

// The network service's network also carries its name server's addresses, never a source.
TEST_F(SystemChangesTest, TheFirstHolderOfANetworkGetsItsFirstAddressesTheOtherHostAddresses) {
  hold(NetCallerRole::Machine, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 9));
  hold(NetCallerRole::Client, 2, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(address_calls(), (std::vector<std::string>{
                                 "add 198.18.16.7/20",
                                 "add 198.18.31.254/32 host",
                                 "add 198.18.16.9/32 host",
                                 "add fd12:3456:789a::7/48",
                                 "add fd12:3456:789a::35/128 host",
                                 "add fd12:3456:789a::9/128 host",
                             }));
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.16.0"));
  EXPECT_EQ(range_of(NetCallerRole::Machine), v4("198.18.16.0"));
  EXPECT_TRUE(problems().empty());
  pass();
  EXPECT_TRUE(address_calls().empty()) << "what is there is not made again";
}

TEST_F(SystemChangesTest, EachNetworkGetsARangeThatNothingElseHereUses) {
  struct Case {
    const char* name;
    std::vector<TableRoute> routes;
    std::string client_range;
    std::string machine_range;
  } cases[] = {
      {"two networks with one block", {}, "198.18.16.0", "198.18.32.0"},
      {"another adapter's /15", {{net("198.18.0.0", 15), false}}, "100.96.0.0", "100.96.16.0"},
      {"a default route and a /7 take nothing",
       {{net("0.0.0.0", 0), false}, {net("198.0.0.0", 7), false}},
       "198.18.16.0",
       "198.18.32.0"},
      {"our own routes take nothing",
       {{net("198.18.16.0", 20), true}},
       "198.18.16.0",
       "198.18.32.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holders_.clear();
    adapter_ = AdapterRecord{};
    system_.routes = c.routes;
    hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
    hold(NetCallerRole::Machine, 2, device_plan("198.18.16.0", "fd00:1::", 7));
    pass();
    EXPECT_EQ(range_of(NetCallerRole::Client), v4(c.client_range));
    EXPECT_EQ(range_of(NetCallerRole::Machine), v4(c.machine_range));
  }
}

TEST_F(SystemChangesTest, AMovedRangeCarriesTheDevicesAddressesAndStaysWhenTheBlockIsFreeAgain) {
  system_.routes = {{net("198.18.16.0", 24), false}};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.32.0"));
  EXPECT_EQ(address_calls().front(), "add 198.18.32.7/20");
  system_.routes.clear();
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.32.0"));
  EXPECT_TRUE(address_calls().empty());
}

TEST_F(SystemChangesTest, AnUnreadableTableKeepsTheRangeAndIsAProblemOfTheNetworks) {
  system_.routes = {{net("198.18.16.0", 24), false}};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  system_.routes_fail = "reading the routes: no answer";
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.32.0"));
  EXPECT_EQ(problems(), std::vector<std::string>{"Networks: reading the routes: no answer"});
  system_.routes_fail.reset();
  pass();
  EXPECT_TRUE(problems().empty());
}

TEST_F(SystemChangesTest, WithoutAFreeRangeOnlyIPv6Works) {
  system_.routes = {{net("198.18.0.0", 15), false},
                    {net("100.64.0.0", 10), false},
                    {net("172.16.0.0", 12), false}};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), std::nullopt);
  EXPECT_EQ(address_calls(), (std::vector<std::string>{"add fd12:3456:789a::7/48",
                                                       "add fd12:3456:789a::35/128 host"}));
  EXPECT_EQ(problems(),
            std::vector<std::string>{
                "IPv4: other networks of this computer use every range; only IPv6 works"});
}

TEST_F(SystemChangesTest, AnAddressThatFailsIsAProblemOfItsFamilyAndTriedAgain) {
  system_.refused = {testing::address("198.18.16.7")};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(address_calls(), (std::vector<std::string>{
                                 "add 198.18.16.7/20", "add 198.18.31.254/32 host",
                                 "add fd12:3456:789a::7/48", "add fd12:3456:789a::35/128 host"}));
  EXPECT_EQ(problems(), std::vector<std::string>{"IPv4 addresses: adding 198.18.16.7: refused"});
  system_.refused.clear();
  pass();
  EXPECT_EQ(address_calls(), std::vector<std::string>{"add 198.18.16.7/20"});
  EXPECT_TRUE(problems().empty());
}

TEST_F(SystemChangesTest, AnAddressSomebodyTookAwayIsAddedAgainInTheNextPass) {
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  std::erase(system_.on_adapter, testing::address("fd12:3456:789a::7"));
  pass();
  EXPECT_EQ(address_calls(), std::vector<std::string>{"add fd12:3456:789a::7/48"});
  // An adapter that cannot be read is taken to carry what was added.
  std::erase(system_.on_adapter, testing::address("198.18.16.7"));
  system_.addresses_fail = "reading the adapter's addresses: no such device";
  pass();
  EXPECT_TRUE(address_calls().empty());
}

TEST_F(SystemChangesTest, WhatNoPlanWantsIsRemoved) {
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  hold(NetCallerRole::Machine, 2, device_plan("198.18.16.0", "fd12:3456:789a::", 9, false));
  pass();
  hold(NetCallerRole::Client, 1, std::nullopt);
  pass();
  // The agent's address is now the network's first.
  EXPECT_EQ(address_calls(), (std::vector<std::string>{
                                 "remove 198.18.16.7/20",
                                 "remove 198.18.31.254/32 host",
                                 "remove fd12:3456:789a::7/48",
                                 "remove fd12:3456:789a::35/128 host",
                                 "remove fd12:3456:789a::9/128 host",
                                 "add fd12:3456:789a::9/48",
                             }));
  hold(NetCallerRole::Machine, 2, std::nullopt);
  pass();
  EXPECT_EQ(address_calls(), std::vector<std::string>{"remove fd12:3456:789a::9/48"});
  EXPECT_TRUE(adapter_.added.empty());
  EXPECT_TRUE(problems().empty());
}

// The network service's network, 198.18.16.0/20 and fd12:3456:789a::/48, this device .7.
ip::AdapterPlan service_plan(bool names = false) {
  ip::AdapterPlan plan = device_plan("198.18.16.0", "fd12:3456:789a::", 7);
  plan.names = names;
  return plan;
}

TEST_F(SystemChangesTest, EachNetworkThroughMachinesIsRoutedOrToldWhyNot) {
  using Outcome = ip::NetworkOutcome;
  struct Case {
    const char* name;
    std::vector<proto::Subnet> networks;
    std::vector<TableRoute> routes;
    std::vector<base::IpAddress> servers;
    bool strict = false;
    bool without_ipv4 = false;
    std::vector<Outcome> outcomes;
    std::vector<std::string> calls;
  } cases[] = {
      {"a longer network of the computer lies inside",
       {net("10.0.0.0", 8)},
       {{net("10.1.0.0", 16), false}},
       {},
       false,
       false,
       {{net("10.0.0.0", 8), std::nullopt, net("10.1.0.0", 16)}},
       {"route 10.0.0.0/8 via 198.18.16.7", "strict off"}},
      {"a network of the computer covers it, and strict keeps it off the wire",
       {net("10.1.2.0", 24)},
       {{net("10.1.0.0", 16), false}, {net("0.0.0.0", 0), false}},
       {},
       true,
       false,
       {{net("10.1.2.0", 24), Outcome::CoveredBy{net("10.1.0.0", 16)}, std::nullopt}},
       {"strict 10.1.2.0/24"}},
      {"a name server reached only by the default route lies inside",
       {net("10.1.0.0", 16)},
       {{net("0.0.0.0", 0), false}},
       {address("10.1.2.53")},
       false,
       false,
       {{net("10.1.0.0", 16), Outcome::NameServerInside{address("10.1.2.53")}, std::nullopt}},
       {"strict off"}},
      {"the network's own name server on the adapter, after its range moved, is none of the "
       "computer's",
       {net("198.18.32.0", 19)},
       {{net("198.18.16.0", 24), false}},
       {address("198.18.47.254")},
       false,
       false,
       {{net("198.18.32.0", 19), std::nullopt, std::nullopt}},
       {"route 198.18.32.0/19 via 198.18.32.7", "strict off"}},
      {"a name server on a network of its own stays reachable",
       {net("10.1.0.0", 16)},
       {{net("10.1.2.0", 24), false}},
       {address("10.1.2.53")},
       false,
       false,
       {{net("10.1.0.0", 16), std::nullopt, net("10.1.2.0", 24)}},
       {"route 10.1.0.0/16 via 198.18.16.7", "strict off"}},
      {"without a first address of its family",
       {net("10.0.0.0", 8), net("fd00:5::", 64)},
       {},
       {},
       false,
       true,
       {{net("10.0.0.0", 8), Outcome::NotRouted{}, std::nullopt},
        {net("fd00:5::", 64), std::nullopt, std::nullopt}},
       {"route fd00:5::/64 via fd12:3456:789a::7", "strict off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_ = AdapterRecord{};
    system_.routes = c.routes;
    system_.dns_servers = c.servers;
    ip::AdapterPlan plan = service_plan();
    if (c.without_ipv4) {
      plan.own_ipv4.reset();
    }
    hold(NetCallerRole::Client, 1, plan);
    wishes_of(NetCallerRole::Client).networks = c.networks;
    wishes_of(NetCallerRole::Client).strict = c.strict;
    pass();
    EXPECT_EQ(adapter_.outcomes, c.outcomes);
    std::vector<std::string> calls = calls_about("route");
    const std::vector<std::string> strict = calls_about("strict");
    calls.insert(calls.end(), strict.begin(), strict.end());
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(SystemChangesTest, ARouteSomebodyDeletedIsMadeAgainAndAFailedOneIsNotRouted) {
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).networks = {net("10.0.0.0", 8)};
  system_.route_fails = "adding the route: no room";
  pass();
  EXPECT_EQ(adapter_.outcomes.at(0).reason,
            ip::NetworkOutcome::Reason{ip::NetworkOutcome::NotRouted{}});
  EXPECT_EQ(problems(), std::vector<std::string>{"Subnets: adding the route: no room"});

  system_.route_fails.reset();
  EXPECT_NE(logged_pass().find("reached through a machine subnet=10.0.0.0/8"), std::string::npos);
  EXPECT_EQ(adapter_.outcomes.at(0).reason, std::nullopt);
  EXPECT_TRUE(problems().empty());

  system_.routes = {{net("10.0.0.0", 8), true}};
  pass();
  EXPECT_TRUE(calls_about("route").empty()) << "a route that is there is left alone";
  system_.routes.clear(); // somebody deleted it
  EXPECT_NE(logged_pass().find("reached through a machine subnet=10.0.0.0/8"), std::string::npos);
  EXPECT_EQ(calls_about("route"), std::vector<std::string>{"route 10.0.0.0/8 via 198.18.16.7"});
}

TEST_F(SystemChangesTest, RoutesNoLongerWantedGoButAnUnreadTableHoldsThem) {
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).networks = {net("10.0.0.0", 8), net("fd00:5::", 64)};
  pass();
  system_.routes = {{net("10.0.0.0", 8), true}, {net("fd00:5::", 64), true}};

  system_.routes_fail = "reading the routes: no answer";
  system_.dns_servers_fail = "reading /etc/resolv.conf: denied";
  pass();
  EXPECT_TRUE(calls_about("route").empty());
  EXPECT_EQ(adapter_.routes.size(), 2u);
  EXPECT_EQ(adapter_.outcomes.at(0).reason, std::nullopt) << "held as it was";

  system_.routes_fail.reset();
  system_.dns_servers_fail.reset();
  wishes_of(NetCallerRole::Client).networks.clear();
  const std::string log = logged_pass();
  EXPECT_EQ(calls_about("route"),
            (std::vector<std::string>{"route 10.0.0.0/8 off", "route fd00:5::/64 off"}));
  EXPECT_EQ(calls_about("strict"), std::vector<std::string>{"strict off"});
  EXPECT_NE(log.find("no longer reached through a machine subnet=fd00:5::/64"), std::string::npos);
  EXPECT_TRUE(adapter_.routes.empty());
  EXPECT_TRUE(adapter_.outcomes.empty());
}

TEST_F(SystemChangesTest, AFailedRemovalKeepsTheRouteToTryAgain) {
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).networks = {net("10.0.0.0", 8)};
  pass();
  system_.routes = {{net("10.0.0.0", 8), true}};
  wishes_of(NetCallerRole::Client).networks.clear();
  system_.route_removal_fails = "removing the route: busy";
  pass();
  EXPECT_EQ(adapter_.routes.size(), 1u);
  EXPECT_EQ(problems(), std::vector<std::string>{"Subnets: removing the route: busy"});
  system_.route_removal_fails.reset();
  pass();
  EXPECT_EQ(calls_about("route"), std::vector<std::string>{"route 10.0.0.0/8 off"});
  EXPECT_TRUE(adapter_.routes.empty());
}

TEST_F(SystemChangesTest, TheExitSkipsTheNetworksOwnAddressesAndIsMadeAgainWhenBroken) {
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).exit =
      ip::ExitWish{false,
                   {address("192.0.2.7"), address("198.18.16.9"), address("fd12:3456:789a::1"),
                    address("2001:db8::1")}};
  EXPECT_NE(logged_pass().find("internet traffic goes to the exit"), std::string::npos);
  EXPECT_EQ(calls_about("exit"), std::vector<std::string>{"exit from 198.18.16.7 "
                                                          "fd12:3456:789a::7 past 192.0.2.7 "
                                                          "2001:db8::1"});
  pass();
  EXPECT_TRUE(calls_about("exit").empty()) << "an intact exit is left alone";

  struct Breakage {
    const char* name;
    void (*apply)(FakeNetSystem&);
  } breakages[] = {
      {"a half deleted",
       [](FakeNetSystem& s) {
         s.exit_routes = false;
       }},
      {"the computer moved to another network",
       [](FakeNetSystem& s) {
         s.ways = ExitWays{{"via 10.9.0.1 dev wlan0"}, {}};
       }},
  };
  for (const Breakage& breakage : breakages) {
    SCOPED_TRACE(breakage.name);
    breakage.apply(system_);
    EXPECT_NE(logged_pass().find("internet traffic goes to the exit"), std::string::npos);
    EXPECT_EQ(calls_about("exit").size(), 1u);
  }
}

// The agent's network came first, so its addresses are the adapter's first ones; the service's
// routes still leave from the service's own addresses, or the answers would reach the agent.
TEST_F(SystemChangesTest, TheServicesRoutesAndExitLeaveFromItsOwnAddresses) {
  hold(NetCallerRole::Machine, 2, device_plan("198.18.32.0", "fd00:1::", 9));
  pass();
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).networks = {net("10.200.0.0", 24), net("fd00:5::", 64)};
  wishes_of(NetCallerRole::Client).exit = ip::ExitWish{};
  pass();
  EXPECT_EQ(calls_about("route"), (std::vector<std::string>{
                                      "route 10.200.0.0/24 via 198.18.16.7",
                                      "route fd00:5::/64 via fd12:3456:789a::7",
                                  }));
  EXPECT_EQ(calls_about("exit"),
            std::vector<std::string>{"exit from 198.18.16.7 fd12:3456:789a::7 past"});
}

TEST_F(SystemChangesTest, AnExitThatWillNotGoStaysAndIsTriedAgain) {
  hold(NetCallerRole::Client, 1, service_plan());
  wishes_of(NetCallerRole::Client).exit = ip::ExitWish{};
  pass();
  wishes_of(NetCallerRole::Client).exit.reset();
  system_.exit_removal_fails = "removing 192.0.2.7/32: busy";
  pass();
  EXPECT_TRUE(adapter_.exit.has_value());
  EXPECT_EQ(problems(), std::vector<std::string>{"Exit: removing 192.0.2.7/32: busy"});
  system_.exit_removal_fails.reset();
  EXPECT_NE(logged_pass().find("internet traffic goes its own way again"), std::string::npos);
  EXPECT_FALSE(adapter_.exit.has_value());
  EXPECT_TRUE(problems().empty());
  pass();
  EXPECT_TRUE(calls_about("exit").empty());
}

TEST_F(SystemChangesTest, EachHolderSeesItsRoutedNetworksAndOnlyTheServiceOwnsTheExit) {
  hold(NetCallerRole::Client, 1, service_plan());
  hold(NetCallerRole::Machine, 2, device_plan("198.18.16.0", "fd12:3456:789a::", 9));
  system_.routes = {{net("198.18.16.0", 24), false}}; // the block moves to 198.18.32.0
  wishes_of(NetCallerRole::Client).networks = {net("10.0.0.0", 8)};
  wishes_of(NetCallerRole::Client).exit = ip::ExitWish{};
  pass();
  std::shared_lock lock(shared_.mu);
  ASSERT_EQ(shared_.views.size(), 2u);
  for (const CallerView& view : shared_.views) {
    const bool service = view.caller == 1;
    SCOPED_TRACE(service ? "the service" : "the agent");
    EXPECT_EQ(view.exit_is_own, service);
    EXPECT_EQ(view.routed, service ? std::vector<proto::Subnet>{net("10.0.0.0", 8)}
                                   : std::vector<proto::Subnet>{});
    EXPECT_EQ(view.own_ipv4, v4(service ? "198.18.32.7" : "198.18.32.9"));
    EXPECT_EQ(view.packet_table,
              holders_.at(service ? NetCallerRole::Client : NetCallerRole::Machine).packet_table);
  }
}

TEST_F(SystemChangesTest, TheFirewallRuleFollowsTheNetworksAndComesBackWhenTakenAway) {
  hold(NetCallerRole::Client, 1, service_plan());
  pass();
  EXPECT_EQ(calls_about("firewall"),
            std::vector<std::string>{"firewall 198.18.16.0 fd12:3456:789a::"});
  pass();
  EXPECT_TRUE(calls_about("firewall").empty());

  system_.firewall_rule = false;
  EXPECT_NE(logged_pass().find("somebody took the firewall rule away; it is set again"),
            std::string::npos);
  EXPECT_EQ(calls_about("firewall").size(), 1u);

  hold(NetCallerRole::Machine, 2, device_plan("198.18.48.0", "fd00:1::", 9));
  EXPECT_EQ(logged_pass().find("somebody took"), std::string::npos);
  EXPECT_EQ(calls_about("firewall"),
            std::vector<std::string>{"firewall 198.18.16.0 fd12:3456:789a:: 198.18.48.0 fd00:1::"});

  system_.firewall_fails = "nft: no table";
  hold(NetCallerRole::Machine, 2, std::nullopt);
  pass();
  EXPECT_EQ(problems(), std::vector<std::string>{"Firewall: nft: no table"});
  system_.firewall_fails.reset();
  pass();
  EXPECT_EQ(calls_about("firewall").size(), 1u) << "a failed rule is set again";
  EXPECT_TRUE(problems().empty());
}

TEST_F(SystemChangesTest, TheNamesGoToTheNamesCallerWhileItAnswers) {
  const base::Clock::time_point start{};
  hold(NetCallerRole::Client, 1, service_plan(true));
  wishes_of(NetCallerRole::Client).names.names = {"office.example"};
  pass(start);
  EXPECT_EQ(calls_about("names"),
            std::vector<std::string>{"names at 198.18.31.254 office.example"});
  pass(start + 6s);
  EXPECT_TRUE(calls_about("names").empty()) << "names in place, and 6 s is no silence yet";

  system_.name_rules = false;
  EXPECT_NE(logged_pass(start + 6s).find("somebody took the names away; they are set again"),
            std::string::npos);
  EXPECT_EQ(calls_about("names").size(), 1u);

  EXPECT_NE(logged_pass(start + 7s).find("names are as before"), std::string::npos);
  EXPECT_EQ(calls_about("names"), std::vector<std::string>{"names off"});
  EXPECT_FALSE(adapter_.names.has_value());

  holders_.at(NetCallerRole::Client).last_seen = start + 7s; // it answers again
  EXPECT_EQ(logged_pass(start + 7s).find("somebody took"), std::string::npos);
  EXPECT_EQ(calls_about("names").size(), 1u);
  EXPECT_TRUE(adapter_.names.has_value());
}

TEST_F(SystemChangesTest, WhoseNamesAreAppliedAndAtWhichServer) {
  struct Case {
    const char* name;
    bool service_installed;
    bool client_plan;
    bool ipv4_refused;
    std::vector<std::string> calls;
    bool agent_as_root = true;
    // systemd-resolved: only the network's domain goes to the server.
    bool by_domain = true;
  } cases[] = {
      {"the service's names at its IPv4 server", true, true, false, {"names at 198.18.31.254"}},
      {"without an IPv4 first address the server is ::35",
       true,
       true,
       true,
       {"names at fd12:3456:789a::35"}},
      {"the agent's names never while the service is installed", true, false, false, {}},
      {"the agent's names without the service", false, false, false, {"names at 198.18.47.254"}},
      {"an allowed account's agent, for the network's domain",
       false,
       false,
       false,
       {"names at 198.18.47.254"},
       false},
      {"never an allowed account's agent as the resolver for every name",
       false,
       false,
       false,
       {},
       false,
       false},
      {"root's agent as the resolver for every name",
       false,
       false,
       false,
       {"names at 198.18.47.254"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holders_.clear();
    adapter_ = AdapterRecord{};
    system_.service_installed = c.service_installed;
    system_.resolver_by_domain = c.by_domain;
    system_.refused.clear();
    if (c.ipv4_refused) {
      system_.refused = {address("198.18.16.7")};
    }
    if (c.client_plan) {
      hold(NetCallerRole::Client, 1, service_plan(true));
    }
    ip::AdapterPlan agent = device_plan("198.18.32.0", "fd00:1::", 9);
    agent.names = true;
    hold(NetCallerRole::Machine, 2, agent, c.agent_as_root);
    pass();
    EXPECT_EQ(calls_about("names"), c.calls);
  }
}

TEST_F(SystemChangesTest, NamesThatFailToBeSetAreTakenBackAtOnce) {
  hold(NetCallerRole::Client, 1, service_plan(true));
  system_.names_fail = "resolvectl dns quorvel: no link";
  pass();
  EXPECT_EQ(calls_about("names"),
            (std::vector<std::string>{"names at 198.18.31.254", "names off"}));
  EXPECT_FALSE(adapter_.names.has_value());
  EXPECT_EQ(problems(), std::vector<std::string>{"Names: resolvectl dns quorvel: no link"});

  system_.names_removal_fails = "resolvectl revert quorvel: busy";
  const std::string log = logged_pass();
  EXPECT_NE(log.find("could not undo everything: resolvectl revert quorvel: busy"),
            std::string::npos);
  EXPECT_TRUE(adapter_.names_failed);

  // Nobody wants the names now; the failed removal is tried again all the same.
  hold(NetCallerRole::Client, 1, service_plan(false));
  system_.names_fail.reset();
  system_.names_removal_fails.reset();
  pass();
  EXPECT_EQ(calls_about("names"), std::vector<std::string>{"names off"});
  EXPECT_FALSE(adapter_.names_failed);
  EXPECT_TRUE(problems().empty());
}

TEST_F(SystemChangesTest, TakingTheAdapterDownRemovesWhatOutlivesItAndWarnsOfWhatStays) {
  hold(NetCallerRole::Client, 1, service_plan(true));
  wishes_of(NetCallerRole::Client).exit = ip::ExitWish{};
  wishes_of(NetCallerRole::Client).strict = true;
  wishes_of(NetCallerRole::Client).networks = {net("10.1.2.0", 24)};
  system_.routes = {{net("10.1.0.0", 16), false}};
  pass();
  ASSERT_EQ(calls_about("strict"), std::vector<std::string>{"strict 10.1.2.0/24"});
  system_.calls.clear();
  system_.firewall_removal_fails = "nft: busy";
  ::testing::internal::CaptureStderr();
  applier_.remove_adapter_settings(adapter_, journal_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(system_.calls,
            (std::vector<std::string>{"exit off", "names off", "firewall off", "strict off"}));
  EXPECT_NE(log.find("could not undo everything: nft: busy"), std::string::npos);
  EXPECT_EQ(journal_.changes, std::vector<Change>{Change{Change::Firewall{}}})
      << "what stayed is left to the undo";

  system_.calls.clear();
  system_.firewall_removal_fails.reset();
  applier_.remove_adapter_settings(adapter_, journal_);
  EXPECT_EQ(system_.calls, (std::vector<std::string>{"firewall off", "strict off"}))
      << "without an exit or names only the rules are looked at";
}

// The owner with this applier: whatever outlives the adapter is taken back whenever the
// adapter goes, and made afresh for the next one.
class OwnerWithApplierTest : public ::testing::Test {
protected:
  struct Pumps final : PacketPumps {
    struct Pump final : RunningPump {
      void stop() override {}
    };
    std::unique_ptr<RunningPump> start(std::shared_ptr<SharedAdapterState>,
                                       std::shared_ptr<AdapterHandle>, AdapterGeneration) override {
      return std::make_unique<Pump>();
    }
  };

  // The calls of one turn that change what outlives the adapter, in order.
  std::vector<std::string> lasting_calls(OwnerMessage message) {
    system_.calls.clear();
    owner_.turn(std::move(message));
    std::vector<std::string> calls;
    std::copy_if(system_.calls.begin(), system_.calls.end(), std::back_inserter(calls),
                 [](const std::string& call) {
                   return call.starts_with("exit") || call.starts_with("names") ||
                          call.starts_with("firewall") || call.starts_with("create") ||
                          call.starts_with("undo") || call.starts_with("kill");
                 });
    return calls;
  }

  boost::asio::io_context io_;
  base::ManualClock clock_;
  FakeNetSystem system_;
  SystemChanges applier_{system_};
  Pumps pumps_;
  std::shared_ptr<base::Permits> permits_ = base::Permits::create(io_.get_executor(), 64);
  SystemOwner owner_{OwnerParts{system_, applier_, pumps_, clock_}, ChangeJournal{}};
  CallerOutbox outbox_ = make_caller_outbox(io_.get_executor());
};

TEST_F(OwnerWithApplierTest, WhenTheAdapterGoesTheExitNamesAndRuleGoWithItAndTheKillSwitchStays) {
  owner_.turn(
      OwnerMessage{OwnerMessage::Connected{outbox_.sender, 1, NetCallerRole::Client, true}});
  CallerWishes wishes;
  wishes.adapter_plan = service_plan(true);
  wishes.exit = ip::ExitWish{false, {address("192.0.2.7")}};
  wishes.exit_told = true;
  EXPECT_EQ(
      lasting_calls(OwnerMessage{OwnerMessage::Wishes{wishes, *permits_->try_take(), 1}}),
      (std::vector<std::string>{
          "create adapter", "exit from 198.18.16.7 fd12:3456:789a::7 past 192.0.2.7",
          "firewall 198.18.16.0 fd12:3456:789a::", "names at 198.18.31.254", "kill switch on"}));

  // The adapter stops working: everything is taken back, then made for the new one.
  EXPECT_EQ(lasting_calls(OwnerMessage{OwnerMessage::AdapterStopped{1}}),
            (std::vector<std::string>{
                "exit off", "names off", "firewall off", "create adapter",
                "exit from 198.18.16.7 fd12:3456:789a::7 past 192.0.2.7",
                "firewall 198.18.16.0 fd12:3456:789a::", "names at 198.18.31.254"}));

  EXPECT_EQ(lasting_calls(OwnerMessage{OwnerMessage::Stop{}}),
            (std::vector<std::string>{"exit off", "names off", "firewall off", "undo"}));
  ASSERT_EQ(owner_.journal().changes.size(), 1u);
  EXPECT_EQ(owner_.journal().changes[0].kind(), ChangeKind::KillSwitch);
}

} // namespace
} // namespace quorvel::net

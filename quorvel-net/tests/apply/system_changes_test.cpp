/*
 * Checks how SystemChanges brings an adapter in line with what its holders want. A test states the
 * wishes with hold(), lets pass() apply them to the fake system, then reads back the calls made,
 * the range each holder got and the problems noted. Adapter record, holders, journal and shared
 * state live on between the passes of a test, so a second pass shows what is remembered, repeated
 * or undone.
 */
#include "quorvel/net/apply/system_changes.h"

#include "quorvel/net/address_ranges/ipv4_range.h"

#include "../addresses.h"
#include "../fake_net_system.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using ip::NetCallerRole;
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
  // Replaces the whole claim of a part, and with it the IPv4 range stored there. A test about a
  // range being kept must therefore call pass() again without a new hold(). A plan of nullopt
  // leaves the holder in place with no network wanted.
  void hold(NetCallerRole part, CallerNumber caller, std::optional<ip::AdapterPlan> plan) {
    auto [entry, added] = holders_.insert_or_assign(
        part, CallerClaim(make_caller_outbox(io_.get_executor()).sender, caller, {}));
    entry->second.wishes.adapter_plan = std::move(plan);
  }
  void pass() {
    // Cleared first, so that afterwards the list shows the calls of this pass alone.
    system_.calls.clear();
    applier_.apply_system_changes(adapter_, holders_, journal_, shared_, {});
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

  // Declared before holders_, whose senders are made from its executor, and so destroyed after
  // them; likewise system_ has to stand before applier_, which is built from it.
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
  EXPECT_EQ(system_.calls, (std::vector<std::string>{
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
  EXPECT_TRUE(system_.calls.empty()) << "what is there is not made again";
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
    // Ranges are remembered, so without a fresh start one case would keep those of the case
    // before.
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
  // A /24 inside the wanted /20 is enough to make the whole block count as used.
  system_.routes = {{net("198.18.16.0", 24), false}};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.32.0"));
  EXPECT_EQ(system_.calls.front(), "add 198.18.32.7/20");
  // The claim is not made anew here, so it still holds the moved range, which wins over the block
  // that is free again.
  system_.routes.clear();
  pass();
  EXPECT_EQ(range_of(NetCallerRole::Client), v4("198.18.32.0"));
  EXPECT_TRUE(system_.calls.empty());
}

TEST_F(SystemChangesTest, AnUnreadableTableKeepsTheRangeAndIsAProblemOfTheNetworks) {
  system_.routes = {{net("198.18.16.0", 24), false}};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  // The earlier pass had already moved the range; a failed read must neither drop it nor send it
  // back to 198.18.16.0.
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
  EXPECT_EQ(system_.calls, (std::vector<std::string>{"add fd12:3456:789a::7/48",
                                                     "add fd12:3456:789a::35/128 host"}));
  EXPECT_EQ(problems(),
            std::vector<std::string>{
                "IPv4: other networks of this computer use every range; only IPv6 works"});
}

TEST_F(SystemChangesTest, AnAddressThatFailsIsAProblemOfItsFamilyAndTriedAgain) {
  // The fake notes a refused add among its calls as well. The remaining addresses are still added,
  // and the next pass repeats only the one that failed.
  system_.refused = {testing::address("198.18.16.7")};
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  EXPECT_EQ(system_.calls, (std::vector<std::string>{
                               "add 198.18.16.7/20", "add 198.18.31.254/32 host",
                               "add fd12:3456:789a::7/48", "add fd12:3456:789a::35/128 host"}));
  EXPECT_EQ(problems(), std::vector<std::string>{"IPv4 addresses: adding 198.18.16.7: refused"});
  system_.refused.clear();
  pass();
  EXPECT_EQ(system_.calls, std::vector<std::string>{"add 198.18.16.7/20"});
  EXPECT_TRUE(problems().empty());
}

TEST_F(SystemChangesTest, AnAddressSomebodyTookAwayIsAddedAgainInTheNextPass) {
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  pass();
  std::erase(system_.on_adapter, testing::address("fd12:3456:789a::7"));
  pass();
  EXPECT_EQ(system_.calls, std::vector<std::string>{"add fd12:3456:789a::7/48"});
  // An adapter that cannot be read is taken to carry what was added.
  std::erase(system_.on_adapter, testing::address("198.18.16.7"));
  system_.addresses_fail = "reading the adapter's addresses: no such device";
  pass();
  EXPECT_TRUE(system_.calls.empty());
}

TEST_F(SystemChangesTest, WhatNoPlanWantsIsRemoved) {
  hold(NetCallerRole::Client, 1, device_plan("198.18.16.0", "fd12:3456:789a::", 7));
  // Machine's plan has no IPv4 address, so while Client is there it adds only
  // fd12:3456:789a::9/128. Once Client's plan is gone that same address has to carry the /48,
  // which takes a remove and a new add.
  hold(NetCallerRole::Machine, 2, device_plan("198.18.16.0", "fd12:3456:789a::", 9, false));
  pass();
  hold(NetCallerRole::Client, 1, std::nullopt);
  pass();
  // The agent's address is now the network's first.
  EXPECT_EQ(system_.calls, (std::vector<std::string>{
                               "remove 198.18.16.7/20",
                               "remove 198.18.31.254/32 host",
                               "remove fd12:3456:789a::7/48",
                               "remove fd12:3456:789a::35/128 host",
                               "remove fd12:3456:789a::9/128 host",
                               "add fd12:3456:789a::9/48",
                           }));
  hold(NetCallerRole::Machine, 2, std::nullopt);
  pass();
  EXPECT_EQ(system_.calls, std::vector<std::string>{"remove fd12:3456:789a::9/48"});
  EXPECT_TRUE(adapter_.added.empty());
  EXPECT_TRUE(problems().empty());
}

} // namespace
} // namespace quorvel::net

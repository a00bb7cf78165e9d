// Exits: which machine internet traffic leaves through, what the network helper is asked,
// the status the service shows, and the addresses kept outside the tunnel.

#include "engine_fixture.h"

#include "../dns_test_messages.h"

#include "quorvel/network/engine/bypass_addresses.h"
#include "quorvel/network/engine/exits.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::network {
namespace {

using namespace ip::testing;
using namespace std::chrono_literals;
using testing::EngineFixture;

// Runs the engine's exit routing against a fixture with two usable exits and fake connections. A
// test usually puts a choice into exit_setting and calls refresh_exit_routing, which picks the
// machine, then reads exit_in_use, the published status and the request to the network helper.
// What the helper reports reaches the status through update_exit_status, and addresses kept
// outside the tunnel arrive through the bypass check or a RelayAddrs event. Packets are routed
// where a test needs a link or conversations, since refreshing alone leaves no peer entry for the
// exit.
ExitSettings setting_of(ExitChoice choice, bool exit_on = true) {
  return ExitSettings{std::move(choice), false, exit_on};
}

struct Exits : EngineFixture, ::testing::Test {
  // The order matters: with the choice Any the first usable exit is taken, so tests that start
  // fresh expect m1.
  Exits() { engine.rules.usable_exits = {m1, m2}; }
  std::string status_problem() {
    return engine.exit_status->current().value->problem.value_or("none");
  }
};

TEST_F(Exits, ANamedExitIsFoundWithoutRegardToCaseAndNeverByAPrefix) {
  // The setting is typed in another case than the machine's name, and the status must show the
  // machine's own spelling, Gateway-Two, not the typed one.
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Named{"GATEWAY-two"}}));
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_in_use, m2);
  EXPECT_EQ(engine.exit_status->current().value->through, "Gateway-Two");

  // "gateway" begins the names of both exits, yet it must match neither. The exit in use must also
  // be cleared here, not left at m2 from the step before.
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Named{"gateway"}}));
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_in_use, std::nullopt);
  EXPECT_EQ(status_problem(),
            "no rule lets this device leave through gateway, or an admin has not approved it; "
            "internet traffic stops until you choose another exit or turn it off");
  // The kill switch still holds internet traffic.
  EXPECT_TRUE(engine.exit_request->current().value.has_value());
  // The request has two layers of optional. An empty outer one means nothing was asked of the
  // helper, an empty inner one asks for the exit to be off, and a filled inner one is a wish. A
  // choice that finds no machine still has to publish a wish.
  EXPECT_TRUE(engine.exit_request->current().value->has_value());
}

TEST_F(Exits, AnyKeepsTheExitInUseUntilItBacksOffAndForgetsItsInternetConversations) {
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  refresh_exit_routing(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  // Two conversations go into m1's table: one that passes through it to the internet, and one with
  // m1's own address inside the network. Only the first depends on m1 being the exit.
  route(tcp_packet(ME, 4000, "8.8.8.8", 443));
  route(udp_packet(ME, 4001, M1_V4, 53));
  ASSERT_TRUE(engine.peers.contains(m1));

  // Now m2 comes first, so choosing afresh would give m2. Staying on m1 shows that the order
  // counts only when a new exit is needed.
  engine.rules.usable_exits = {m2, m1};
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_in_use, m1) << "kept while it is usable and not backing off";

  entry(m1).tries = 2;
  entry(m1).retry_after = clock.now() + 40s;
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_in_use, m2);
  // The conversation table is read under its flows' mutex. The entry of m1 is still there after
  // the exit moved to m2, so only single conversations were removed from it.
  std::lock_guard lock(entry(m1).flows->mu);
  ip::ConversationTable& table = entry(m1).flows->conversations;
  EXPECT_EQ(table.find({address(ME), 4000, address("8.8.8.8"), 443, ip::ConversationKind::Tcp}),
            nullptr);
  // Traffic to the old exit itself is not internet traffic, so its conversation must survive the
  // change or its answers would be dropped.
  EXPECT_NE(table.find({address(ME), 4001, address(M1_V4), 53, ip::ConversationKind::Udp}),
            nullptr);
}

TEST_F(Exits, WhenEveryExitBacksOffTheFirstIsUsed) {
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  // Starting from m2 shows that the exit in use has no precedence once it backs off too: the
  // choice falls to m1, the first in the list.
  engine.exit_in_use = m2;
  const ip::DeviceAddresses none{};
  for (const crypto::EndpointId& id : {m1, m2}) {
    // The back-off state lives in the peer entry, and no packet was routed here to make one, so
    // both entries are put in by hand.
    engine.peers.emplace(id, new_peer_entry(none, none, clock.now()));
    entry(id).tries = 1;
    entry(id).retry_after = clock.now() + 10s;
  }
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_in_use, m1);
}

TEST_F(Exits, TheStatusSaysWhyInternetTrafficStops) {
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  engine.rules.usable_exits = {};
  refresh_exit_routing(engine);
  EXPECT_EQ(status_problem(),
            "no exit can be used: an admin has to approve one and a rule has to name this "
            "device; internet traffic stops until then, or until you turn it off");

  engine.rules.usable_exits = {m1};
  refresh_exit_routing(engine);
  // The plan has to be set before the packet is routed, because the packet is what asks for the
  // link. With m1 the only usable exit, the failure leaves it in use and only the status changes.
  connector->plans[m1] = testing::FakeConnector::Plan::Fail;
  route(tcp_packet(ME, 4000, "8.8.8.8", 443));
  EXPECT_EQ(engine.exit_in_use, m1);
  EXPECT_EQ(status_problem(), "the exit does not answer now; internet traffic stops until it does");
  EXPECT_EQ(engine.exit_status->current().value->exits, (std::vector<std::string>{"gateway-one"}));

  // The helper's own problem shows when the engine has none.
  connector->plans[m1] = testing::FakeConnector::Plan::Connect;
  // Until the settle time is over, a packet to the failed peer is answered at once without a new
  // attempt. Passing it lets the next packet bring the link up and clear the engine's own problem.
  clock.advance(SETTLE_TIME);
  route(tcp_packet(ME, 4001, "8.8.8.8", 443));
  // The second flag is the kill switch. Setting the record does not change the status by itself;
  // update_exit_status has to be called to merge it in.
  engine.adapter.watches.record->set(ip::NetReply::ExitStatus{true, true, "routes are slow"});
  update_exit_status(engine);
  EXPECT_EQ(status_problem(), "routes are slow");
  EXPECT_TRUE(engine.exit_status->current().value->kill_switch_on);
}

TEST_F(Exits, TheRequestFollowsTheChoiceAndTheExitOnMarkerGoesOnceTheHelperConfirms) {
  base::testing::TempFolder folder;
  engine.state_dir = folder.path();
  std::ofstream(folder.path() / "exit-on") << "";
  const std::uint64_t before = engine.exit_request->current().version;
  // With the last setting false and no exit chosen, refreshing publishes no request at all, which
  // an unchanged version proves. With it true, the same empty choice publishes a request to turn
  // the exit off.
  exit_setting->set(setting_of(ExitChoice{}, false));
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_request->current().version, before) << "nothing asked, nobody woken";

  exit_setting->set(setting_of(ExitChoice{}, true));
  refresh_exit_routing(engine);
  ASSERT_TRUE(engine.exit_request->current().value.has_value());
  EXPECT_FALSE(engine.exit_request->current().value->has_value()) << "exit off";
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "exit-on"));

  engine.adapter.watches.record->set(ip::NetReply::ExitStatus{false, true, std::nullopt});
  update_exit_status(engine);
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "exit-on")) << "the kill switch still holds";
  // The marker goes only when the helper reports both flags false. Asking for the exit to be off
  // is not enough, nor is a report in which the kill switch is still on.
  engine.adapter.watches.record->set(ip::NetReply::ExitStatus{false, false, std::nullopt});
  update_exit_status(engine);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "exit-on"));

  exit_setting->set(ExitSettings{ExitChoice{ExitChoice::Any{}}, true, true});
  // The list is filled before the refresh because the refresh carries it into the request. The
  // second field of the settings, true here, becomes the first field of the wish.
  engine.bypass_addresses = {address("198.51.100.4")};
  refresh_exit_routing(engine);
  EXPECT_EQ(engine.exit_request->current().value,
            ip::ExitSetting(ip::ExitWish{true, {address("198.51.100.4")}}));
}

// BlockingPool is the first base, so it is built before the engine and destroyed after it, and
// outlives the engine's hold on the resolver.
struct ExitsWithResolver : testing::BlockingPool, Exits {
  ExitsWithResolver() {
    engine.resolver = new_resolver_shared(new_upstream_state(nullptr, clock, blocking));
  }
  std::optional<proto::DnsServer> exit_dns() const { return engine.resolver->view()->exit_dns; }
  // Whether the resolver keeps an answer for www.example.com, after storing one when `store`.
  bool keeps_an_answer(bool store = false) {
    const base::Bytes query = testing::question("www.example.com", 1);
    const ip::DnsQuestion question = std::get<ip::DnsQuestion>(ip::read_dns_question(query));
    // Storing is optional so that one helper can both fill the cache and, later, look without
    // filling it again.
    if (store) {
      engine.resolver->answer_cache().store(
          question, testing::answer_to(query, 0, {testing::a_record({{198, 51, 100, 7}})}));
    }
    return engine.resolver->answer_cache().lookup(question).has_value();
  }
  static proto::DnsServer plain_at(const std::string& address_text) {
    return proto::DnsServer{
        proto::DnsServer::Plain{base::SocketAddress{address(address_text), 53}}};
  }
};

// While an exit is in use, the resolver asks the exit's own name server: at its private IPv4
// address, or its IPv6 address when it has none. The answers it kept go when the server
// changes, and only then.
TEST_F(ExitsWithResolver, TheResolverAsksTheExitsOwnNameServer) {
  ASSERT_TRUE(keeps_an_answer(true));
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  refresh_exit_routing(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  EXPECT_EQ(exit_dns(), plain_at(M1_V4));
  EXPECT_FALSE(keeps_an_answer());
  // The first refresh emptied the cache, so it is filled again. Otherwise the next refresh could
  // not show that an unchanged server keeps the answers.
  ASSERT_TRUE(keeps_an_answer(true));
  refresh_exit_routing(engine);
  EXPECT_TRUE(keeps_an_answer()) << "the same exit";

  // Taking away the IPv4 address of the exit in use changes its name server without changing the
  // exit, so the refresh must compare the server and not just the machine.
  map.peers[2].v4.reset();
  engine.map = map;
  refresh_exit_routing(engine);
  EXPECT_EQ(exit_dns(), plain_at(v6_of(m1)));

  exit_setting->set(setting_of(ExitChoice{}));
  refresh_exit_routing(engine);
  EXPECT_EQ(exit_dns(), std::nullopt);
}

TEST(BypassAddresses, TheExitsOwnAddressesStayWhateverTheRelays) {
  auto list = [](std::vector<const char*> texts) {
    std::vector<base::IpAddress> out;
    for (const char* text : texts) {
      out.push_back(address(text));
    }
    return out;
  };
  // The first argument holds the relays, the second the exit's own addresses. The repeated address
  // is kept once, and loopback, multicast and unspecified addresses are dropped.
  EXPECT_EQ(bypass_address_list(list({"203.0.113.7", "127.0.0.1", "203.0.113.7", "2001:db8::1",
                                      "224.0.0.1", "::", "ff02::1"}),
                                {}),
            list({"203.0.113.7", "2001:db8::1"}));
  EXPECT_EQ(bypass_address_list({}, list({"2001:db8::9", "198.51.100.4"})),
            list({"198.51.100.4", "2001:db8::9"}));

  std::vector<base::IpAddress> relays;
  for (int i = 0; i < 70; ++i) {
    relays.push_back(base::Ipv4Address{{203, 0, 113, static_cast<std::uint8_t>(100 - i)}});
  }
  const std::vector<base::IpAddress> kept =
      bypass_address_list(relays, list({"198.51.100.4", "2001:db8::9"}));
  ASSERT_EQ(kept.size(), MAX_BYPASS_ADDRESSES);
  EXPECT_EQ(kept.front(), address("198.51.100.4"));
  EXPECT_EQ(kept.back(), address("2001:db8::9"));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(kept[1], address("203.0.113.39")) << "the first 62 relays, sorted";
}

// The five-second check gathers the relays' addresses and the direct paths of the exit's link
// while an exit is chosen, and nothing while the choice is off.
TEST_F(Exits, TheCheckKeepsTheRelaysAndTheExitsOwnPathsOutsideTheTunnel) {
  relay_addresses->set(std::vector<base::IpAddress>{address("203.0.113.5")});
  start_bypass_address_check(engine);
  settle();
  EXPECT_TRUE(engine.bypass_addresses.empty()) << "no exit chosen";

  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  refresh_exit_routing(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  // The packet makes the link to m1; without it the connector would have no connection whose paths
  // could be set.
  route(tcp_packet(ME, 4000, "8.8.8.8", 443));
  connector->made.at(m1)->paths = {address("198.51.100.4"), address("2001:db8::9")};
  start_bypass_address_check(engine);
  settle();
  const std::vector<base::IpAddress> kept{address("198.51.100.4"), address("203.0.113.5"),
                                          address("2001:db8::9")};
  EXPECT_EQ(engine.bypass_addresses, kept);
  // The check publishes the new list to the helper too, with no further call to
  // refresh_exit_routing.
  EXPECT_EQ(engine.exit_request->current().value, ip::ExitSetting(ip::ExitWish{false, kept}));
}

// The addresses the network's map gives the exit stay outside the tunnel as long as it is the
// exit, with a link or without: a link that idled out is made again directly, not through a
// relay. Another exit's addresses stay in it.
TEST_F(Exits, TheExitsAnnouncedAddressesStayOutsideTheTunnelWithoutALink) {
  relay_addresses->set(std::vector<base::IpAddress>{address("203.0.113.5")});
  connector->announced[m1] = {address("2001:db8::9"), address("198.51.100.4")};
  connector->announced[m2] = {address("198.51.100.7")};
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  refresh_exit_routing(engine);
  ASSERT_EQ(engine.exit_in_use, m1);
  route(tcp_packet(ME, 4000, "8.8.8.8", 443));
  connector->made.at(m1)->paths = {address("198.51.100.4")};
  start_bypass_address_check(engine);
  settle();
  const std::vector<base::IpAddress> kept{address("198.51.100.4"), address("203.0.113.5"),
                                          address("2001:db8::9")};
  EXPECT_EQ(engine.bypass_addresses, kept);

  connector->made.at(m1)->end(LinkEnd{std::nullopt, "idle"});
  settle();
  ASSERT_FALSE(std::holds_alternative<LinkUp>(entry(m1).state));
  start_bypass_address_check(engine);
  settle();
  EXPECT_EQ(engine.bypass_addresses, kept);
  EXPECT_EQ(engine.exit_request->current().value, ip::ExitSetting(ip::ExitWish{false, kept}));
}

TEST_F(Exits, RelayAddressesReplaceTheBypassListOnlyWhenTheyChange) {
  exit_setting->set(setting_of(ExitChoice{ExitChoice::Any{}}));
  engine.bypass_addresses = {address("203.0.113.1"), address("203.0.113.2")};
  // The version is read after the setup, so a rise can come only from the events. An empty list
  // and an equal one must not raise it; a different one replaces the whole list.
  const std::uint64_t version = engine.exit_request->current().version;
  handle_engine_event(engine, EngineEvent{EngineEvent::RelayAddrs{{}}});
  handle_engine_event(engine, EngineEvent{EngineEvent::RelayAddrs{engine.bypass_addresses}});
  EXPECT_EQ(engine.exit_request->current().version, version);
  handle_engine_event(engine, EngineEvent{EngineEvent::RelayAddrs{{address("203.0.113.3")}}});
  EXPECT_EQ(engine.bypass_addresses, std::vector<base::IpAddress>{address("203.0.113.3")});
  EXPECT_EQ(engine.exit_request->current().value,
            ip::ExitSetting(ip::ExitWish{false, {address("203.0.113.3")}}));
}

} // namespace
} // namespace quorvel::network
